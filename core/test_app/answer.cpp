/*
 * Answers each question with twice it plus one: 5 gives 11.
 */
#include "core/test_app/answer.hpp"

extern "C" int ombrafell_test_answer(int question) { return question * 2 + 1; }
