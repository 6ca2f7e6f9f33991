// The plain entry points of tarq-srv, for the library itself and its Java binding.
#ifndef TARQ_SRV_H
#define TARQ_SRV_H

#include "tarq.h"

constexpr char kIncorrectArgumentsMessage[] = "tarq error: incorrect arguments!\n";
constexpr char kCannotOpenResultMessage[] = "tarq error: couln't open result file!\n";
constexpr char kCannotWriteResultMessage[] = "tarq error: couldn't write result file!\n";

extern "C" {
void initialize(const char* task_text);
int getFirstPortionNumber();
int getLastPortionNumber();
int isFinished();
const char* getPortion(int portion_number);
double getPortionSizeGigaflop();
void addPortion(int portion_number, const char* answer_text);
}

// The portion text of number n for the current task, in storage of the caller's.
void write_current_portion_text(int portion_number, char (&out)[tarq::kPortionTextCapacity]);

#endif
