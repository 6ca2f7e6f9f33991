// What the library's two halves, the plain entry points and the Java
// binding, share beyond the public interface.
#ifndef TARQ_SRV_H
#define TARQ_SRV_H

#include "tarq-srv.h"
#include "tarq.h"

constexpr char kIncorrectArgumentsMessage[] = "tarq error: incorrect arguments!\n";
constexpr char kCannotOpenResultMessage[] = "tarq error: couln't open result file!\n";
constexpr char kCannotWriteResultMessage[] = "tarq error: couldn't write result file!\n";

// The portion text of number n for the current task, in storage of the caller's.
void write_current_portion_text(int portion_number, char (&out)[tarq::kPortionTextCapacity]);

#endif
