// A program for the updater's tests: answers each number read from standard input with a
// value from its library, until the input ends.
#include <cstdio>

#include "core/test_app/answer.hpp"

int main() {
    int question = 0;
    while (std::scanf("%d", &question) == 1) {
        std::printf("%d\n", ombrafell_test_answer(question));
        std::fflush(stdout);
    }
    return 0;
}
