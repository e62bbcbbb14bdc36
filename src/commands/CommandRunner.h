#pragma once

// Runs one shell command for the remote-commands agent and captures what it prints.
//
// A run starts "/bin/sh -c COMMAND" in FOLDER, in a process group of its own, with a fixed minimal
// environment, standard input from /dev/null and standard output and error merged into one pipe.
// Whatever ends the run (exit, signal, cancellation, deadline, error), the command's whole process
// group is killed before th_command_run returns, and a forked watchdog kills it at the deadline or
// when the calling process disappears. The first 131072 bytes of output are kept; the rest is read
// and dropped so the command never blocks on a full pipe.
//
// Results of a run: 0..255 the shell's exit status; 128 + n the shell was ended by signal n; -1 an
// argument was out of range or null, or a system call failed; -2 cancelled; -3 the deadline passed.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct th_command th_command;

enum {
    TH_COMMAND_CAPACITY = 131072,
    TH_COMMAND_ERROR = -1,
    TH_COMMAND_CANCELLED = -2,
    TH_COMMAND_TIMED_OUT = -3,
};

// A new zero-filled record, or null when memory is short.
th_command* th_command_create(void);

// Asks a run to end; safe from any thread, also before or during the run. Never undone.
void th_command_cancel(th_command* record);

// Frees the record (null is ignored). Only once th_command_run has returned or was never called.
void th_command_destroy(th_command* record);

// Copies min(captured length, capacity) bytes of output into `buffer`; safe during a run.
size_t th_command_output(th_command* record, char* buffer, size_t capacity);

// Runs `command` (NUL-terminated UTF-8) in `folder` (NUL-terminated path) for at most `timeout`
// seconds (0 < timeout <= 1800), blocking the calling thread until the run has ended.
int32_t th_command_run(th_command* record, const char* command, const char* folder, double timeout);

// The same with explicit lengths: a command or folder that holds a NUL byte is refused (-1) before
// anything starts, instead of being silently cut at it.
int32_t th_command_run_n(th_command* record, const char* command, size_t command_length, const char* folder,
                         size_t folder_length, double timeout);

#ifdef __cplusplus
}
#endif
