// The check's answer: a table and the findings for people, or one JSON document for scripts.
#ifndef LINEDETECT_CHECK_OUTPUT_H
#define LINEDETECT_CHECK_OUTPUT_H

#include "check_run.h"

#include <cstdio>

void printText(const CheckResult& result, FILE* out, FILE* err);
void printJson(const CheckResult& result, FILE* out);

#endif
