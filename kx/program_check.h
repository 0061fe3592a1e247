// What execve would make of a service's run or finish program, found by
// reading its first bytes: the mistakes that make a program "exit with
// status 1 right after start" (the reason is then only in NAME.err).
#pragma once

#include <stddef.h>

// Writes one line per problem of the program file at path, each as
// "NAME: PATH: PROBLEM\n", to standard output; the number of problems. An
// ELF binary, or a file that cannot be read, gives none here.
//   no #! line        a script execve refuses (ENOEXEC)
//   CRLF line ends    the #! line then names "/bin/sh\r", which is missing
//   interpreter ...   the #! line names a program that is missing or not
//                     executable (#!/bin/bash on a box with only busybox)
int report_program(const char* name, const char* path);
