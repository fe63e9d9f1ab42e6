#include "framework/commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "../support/manual_loop.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"

namespace korvaset::framework {
namespace {

using nlohmann::json;

// Collects what a call delivered; a second delivery is itself a fault.
struct Delivered {
  int count = 0;
  std::optional<CommandResult> result;

  CommandDone done() {
    return [this](CommandResult r) {
      ++count;
      result = std::move(r);
    };
  }
};

TEST(CommandReply, OnlyTheFirstAnswerCounts) {
  Delivered d;
  {
    CommandReply reply(d.done());
    CommandReply copy = reply;
    copy(json("first"));
    reply(fail("second"));
    copy(json("third"));
  }
  EXPECT_EQ(d.count, 1);
  ASSERT_TRUE(d.result);
  EXPECT_TRUE(d.result->ok);
  EXPECT_EQ(d.result->value, "first");
}

TEST(CommandReply, AnErrorAnswerCarriesItsText) {
  Delivered d;
  CommandReply(d.done())(fail("olmadı"));
  ASSERT_EQ(d.count, 1);
  EXPECT_FALSE(d.result->ok);
  EXPECT_EQ(d.result->value, "olmadı");
}

TEST(CommandReply, DroppingEveryCopyUnansweredFailsTheCallOnce) {
  Delivered d;
  {
    CommandReply reply(d.done());
    CommandReply copy = reply;
    EXPECT_EQ(d.count, 0);
  }
  EXPECT_EQ(d.count, 1);
  EXPECT_FALSE(d.result->ok);
  EXPECT_EQ(d.result->value, unanswered_command_text);
}

// Calls as a web view makes them, through the endpoint the framework hands its backend. The
// product permission set is replaced by one that lets window "main" on the local origin call
// plugin:opener|open_url, whose handler here is the test's.
class Dispatch : public testing::Test {
 protected:
  void SetUp() override {
    Facility f;
    f.id = "opener";
    f.commands["open_url"] = [this](AppHandle&, const CommandCaller& caller, const json& args,
                                    CommandReply reply) {
      ++handled;
      seen_caller = caller;
      seen_args = args;
      if (keep_reply) kept.emplace(std::move(reply));
    };
    auto built = testing_support::build_on_manual_loop({"core:default", "opener:allow-open-url"},
                                                       {std::move(f)});
    ASSERT_TRUE(built) << built.error().message;
    loop = built->loop;
    app.emplace(std::move(built->app));
  }

  // Returns whether the body was read.
  bool call(const std::string& command, const CommandCaller& caller, const std::string& body,
            Delivered& d) {
    bool read = false;
    loop->endpoint()(
        command, caller,
        [&]() -> Result<std::string> {
          read = true;
          return body;
        },
        d.done());
    return read;
  }

  testing_support::ManualLoop* loop = nullptr;
  std::optional<App> app;
  int handled = 0;
  bool keep_reply = true;
  std::optional<CommandCaller> seen_caller;
  json seen_args;
  std::optional<CommandReply> kept;
};

const CommandCaller start_page{"main", "test://localhost"};

TEST_F(Dispatch, RefusedCallsAnswerAtOnceWithoutReadingTheBodyOrRunningTheHandler) {
  const CommandCaller callers[] = {
      {"main", "https://app.korvaset.test"},
      {"main", std::nullopt},
      {"main", "null"},
      {"other", "test://localhost"},
  };
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.window_label + " " + caller.origin.value_or("(none)"));
    Delivered d;
    EXPECT_FALSE(call("plugin:opener|open_url", caller, "{}", d));
    EXPECT_EQ(d.count, 1);
    EXPECT_EQ(d.result->value, "Command plugin:opener|open_url not allowed by ACL");
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(Dispatch, AHandlerMayAnswerLaterFromAnotherThread) {
  Delivered d;
  EXPECT_TRUE(call("plugin:opener|open_url", start_page, R"({"url": "https://example.org/"})", d));
  ASSERT_EQ(handled, 1);
  EXPECT_EQ(seen_caller->window_label, "main");
  EXPECT_EQ(seen_args, json({{"url", "https://example.org/"}}));
  EXPECT_EQ(d.count, 0) << "answered before the handler did";

  std::thread worker([reply = std::move(*kept)] { reply(json(nullptr)); });
  kept.reset();
  worker.join();
  EXPECT_EQ(d.count, 1);
  EXPECT_TRUE(d.result->ok);
  EXPECT_EQ(d.result->value, json(nullptr));
}

TEST_F(Dispatch, AHandlerThatLosesItsReplyStillEndsTheCall) {
  keep_reply = false;
  Delivered d;
  call("plugin:opener|open_url", start_page, "{}", d);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(d.count, 1);
  EXPECT_FALSE(d.result->ok);
  EXPECT_EQ(d.result->value, unanswered_command_text);
}

TEST_F(Dispatch, ImmediateHandlersAndMalformedArguments) {
  Delivered version;
  call("plugin:app|version", start_page, "", version);
  ASSERT_EQ(version.count, 1);
  EXPECT_TRUE(version.result->ok);
  EXPECT_EQ(version.result->value, app->handle().config().version);

  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"not json", "command arguments are not JSON"},
      {"[1]", "command arguments must be a JSON object"},
      {"\"text\"", "command arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Delivered d;
    call("plugin:opener|open_url", start_page, c.body, d);
    ASSERT_EQ(d.count, 1);
    EXPECT_FALSE(d.result->ok);
    EXPECT_EQ(d.result->value, c.error);
  }
  EXPECT_EQ(handled, 0);

  // Allowed, but nothing provides it.
  Delivered missing;
  call("plugin:app|bundle_type", start_page, "{}", missing);
  EXPECT_EQ(missing.result->value, "command plugin:app|bundle_type is not available");
}

}  // namespace
}  // namespace korvaset::framework
