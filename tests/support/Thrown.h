// The message of the Exception a call throws, for tests that compare error texts.
//
//   EXPECT_EQ(zedtest::thrownMessage([&] { parse("x"); }), "bad value <x>");
#pragma once

#include <functional>
#include <string>

namespace zedtest {

// The message of the Exception `call` throws, or `whenNothing` when it returns normally.
// Other exceptions pass through.
std::string thrownMessage(const std::function<void()>& call,
                          const std::string& whenNothing = "(nothing thrown)");

}  // namespace zedtest
