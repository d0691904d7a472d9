#include <cstdio>

int main(int, char**) {
    std::fputs("Noral Tac: the desktop window is not built yet; nothing to show.\n", stderr);
    return 0;
}
