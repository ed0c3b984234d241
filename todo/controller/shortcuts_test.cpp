/*
 * Runs the shortcut table against the fixture's database, checking stored rows, returned JSON,
 * error texts and log lines. The first test walks one table through inserts, updates, shared names
 * and soft-deleted rows, so its steps depend on their order. The others cover concurrent first
 * writes and the error prefixes, the latter by dropping and rebuilding the table.
 */
#include "todo/controller/shortcuts.h"

#include <gtest/gtest.h>

#include <thread>

#include "todo/controller/testing/desktop.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

using testing::ControllerTest;

TEST_F(ControllerTest, ShortcutRowsAreInsertedOnceAndUpdatedByName) {
    Shortcuts s(*db_, *clock_);
    auto empty = s.GetShortcuts();
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::Write(*empty), "{}");

    ASSERT_TRUE(s.UpdateShortcut("capture", "Ctrl+Shift+A"));
    EXPECT_NE(testing::DailyLog().find("Shortcut updated, but global shortcuts are not supported on Windows"),
              std::string::npos);
    // Without moving the clock both stamps could be equal, and the created_at against updated_at
    // check below would prove nothing.
    clock_->Advance(std::chrono::seconds(5));
    ASSERT_TRUE(s.UpdateShortcut("capture", "Ctrl+Alt+S"));
    ASSERT_TRUE(s.UpdateShortcutFn("", ""));  // nothing is validated
    // Two rows: "capture", written twice, and the one with the empty name.
    EXPECT_EQ(One("SELECT COUNT(*) FROM shortcut_commands"), "2");
    EXPECT_EQ(One("SELECT command FROM shortcut_commands WHERE name = 'capture'"), "Ctrl+Alt+S");
    EXPECT_NE(One("SELECT created_at FROM shortcut_commands WHERE name = 'capture'"),
              One("SELECT updated_at FROM shortcut_commands WHERE name = 'capture'"));
    EXPECT_EQ(json::Write(*s.GetShortcuts()), R"({"capture":"Ctrl+Alt+S","":""})");

    // Rows sharing a name: the first is updated, the last read wins; deleted rows are never read.
    Sql("INSERT INTO shortcut_commands (name, command) VALUES ('capture', 'later row')");
    Sql("INSERT INTO shortcut_commands (name, command, deleted_at) VALUES ('gone', 'x', '2025-01-01 00:00:00+00:00')");
    // The key "capture" keeps its first place in the text although its value now comes from the
    // later row.
    EXPECT_EQ(json::Write(*s.GetShortcuts()), R"({"capture":"later row","":""})");
    ASSERT_TRUE(s.UpdateShortcutFn("capture", "first again"));
    EXPECT_EQ(One("SELECT command FROM shortcut_commands WHERE name = 'capture' ORDER BY id LIMIT 1"), "first again");
    // The lookup skips the soft-deleted "gone" row, so this inserts a second one instead of
    // reviving the first.
    ASSERT_TRUE(s.UpdateShortcutFn("gone", "new"));
    EXPECT_EQ(One("SELECT COUNT(*) FROM shortcut_commands WHERE name = 'gone'"), "2");

    ASSERT_TRUE(s.UpdateShortcutListener());
    EXPECT_NE(testing::DailyLog().find("Global shortcuts are not supported on Windows platform"), std::string::npos);
}

TEST_F(ControllerTest, ShortcutsOfANewNameSetAtOnceMakeOneRow) {
    Shortcuts s(*db_, *clock_);
    std::vector<std::thread> ts;
    // The index is captured by value because the loop changes it while the threads run.
    for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { EXPECT_TRUE(s.UpdateShortcut("race", std::to_string(i))); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(One("SELECT COUNT(*) FROM shortcut_commands WHERE name = 'race'"), "1");
}

TEST_F(ControllerTest, ShortcutFailuresCarryTheirTexts) {
    Shortcuts s(*db_, *clock_);
    Sql("DROP TABLE shortcut_commands");
    auto read = s.GetShortcuts();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "查询快捷键命令时出错: no such table: shortcut_commands");
    auto write = s.UpdateShortcut("a", "b");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message, "failed to update shortcut: 创建快捷键时出错: no such table: shortcut_commands");
    EXPECT_NE(testing::DailyLog().find("创建快捷键时出错: no such table"), std::string::npos);

    // The CHECK lets "b" in and refuses "refused", so the first call inserts and the second fails
    // in the UPDATE, which gives the other prefix.
    Sql("CREATE TABLE shortcut_commands (id INTEGER PRIMARY KEY, created_at, updated_at, deleted_at, name, command "
        "CHECK (command <> 'refused'))");
    ASSERT_TRUE(s.UpdateShortcut("a", "b"));
    auto update = s.UpdateShortcut("a", "refused");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().message,
              "failed to update shortcut: 更新快捷键时出错: CHECK constraint failed: command <> 'refused'");
}

}  // namespace
}  // namespace kyv::todo::controller
