// Library entry point: registers the .Call routines with R.
#ifndef QUILLBROOK_INIT_H
#define QUILLBROOK_INIT_H

#include <R_ext/Rdynload.h>

extern "C" void R_init_quillbrook(DllInfo* dll);

#endif
