// The library half of the program the updater's tests replace while it runs.
#pragma once

extern "C" int ombrafell_test_answer(int question);
