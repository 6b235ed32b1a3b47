#pragma once
// Waiting while Qt keeps handling events, as the program's main loop does (Qt
// Core alone: QtDBus tests have no widgets).

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>

#include "support/test_support.hpp"

namespace sotto::test {

// Handles Qt's events until `cond` holds or `timeout` passes.
template <typename Cond>
bool pump_until(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return wait_until(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return cond();
        },
        timeout);
}

}  // namespace sotto::test
