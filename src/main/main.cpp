#include "common/log.hpp"

int main() {
    sotto::LogTarget("sotto")->info("Sotto v0.1.0 starting");
    return 0;
}
