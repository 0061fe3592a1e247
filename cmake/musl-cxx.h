// Forced into every translation unit of a program linked against musl.
// libstdc++'s configuration headers were generated for glibc and test its
// version with __GLIBC_PREREQ, which musl does not define; "no glibc" makes
// them take their portable paths.
#pragma once
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
