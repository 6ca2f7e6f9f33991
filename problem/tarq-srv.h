/* tarq-srv's interface for a host that loads libtarq-srv.so: its plain entry
   points and the module state it exports, for C and C++. Fatal failures print
   one line on stderr and end the host's process with status 255. */
#ifndef TARQ_SRV_PUBLIC_H
#define TARQ_SRV_PUBLIC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets up the task "a1 a2 b1 b2 c1 c2 step cubesize" and deletes the result file; a refused text is fatal. */
void initialize(const char *task_text);
/* The first portion number: always 1. */
int getFirstPortionNumber(void);
/* The last portion number: maxPortionNumber, 0 before set-up. */
int getLastPortionNumber(void);
/* Whether the task is done: always 0, the host decides by the portion range. */
int isFinished(void);
/* The portion text of a number, for a worker's stdin; valid until this thread's next call. */
const char *getPortion(int portion_number);
/* The cost estimate of one portion: portionSize / 1,000,000. */
double getPortionSizeGigaflop(void);
/* Appends a worker's answer text verbatim to ../tasks/tarq/result.dat; a null text or a failed write is fatal. */
void addPortion(int portion_number, const char *answer_text);

/* Lower x bound of the task. */
extern double a1;
/* Upper x bound. */
extern double a2;
/* Lower y bound. */
extern double b1;
/* Upper y bound. */
extern double b2;
/* Lower z bound. */
extern double c1;
/* Upper z bound. */
extern double c2;
/* Grid steps along each edge of a cube (a portion). */
extern int cubesize;
/* Cubes along x. */
extern int n1;
/* Cubes along y. */
extern int n2;
/* Cubes along z. */
extern int n3;
/* Number of portions, n1 * n2 * n3. */
extern int maxPortionNumber;
/* Function calls of one portion, cubesize cubed. */
extern int portionSize;

#ifdef __cplusplus
}
#endif

#endif
