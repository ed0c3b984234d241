/*
 * Exercises the key functions and the row's JSON form from the outside. Keys are wrapped, opened,
 * damaged and restored, then used to seal rows and images; the RemoteRow tests work on plain JSON
 * text with no key at all. Each test builds its own keys and rows, so the order of the tests does
 * not matter. Random salts and nonces rule out fixed expected outputs for sealed data, so those
 * checks look at lengths, round trips and exact error texts instead.
 */
#include "todo/pro/sync/keys.h"

#include <gtest/gtest.h>

#include <set>

#include "common/crypto.h"
#include "todo/pro/sync/row.h"

namespace kyv::todo::pro::sync {
namespace {

// Success reads as an empty string, so comparing with an expected message also fails when a call
// that should be refused succeeds.
std::string Err(const auto& r) { return r ? "" : r.error().message; }

// A key of one repeated byte: equal fills give equal keys and different fills different ones, so a
// result can be compared without keeping the original.
DEK Key(char fill) { return DEK(std::string(kDEKSize, fill)); }

TEST(Keys, WrapAndUnwrap) {
    DEK key = Key('k');
    auto env = Wrap("  horse battery  ", key);
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_EQ(env->V, "envelope_v1");
    EXPECT_EQ(env->KDF, "argon2id");
    EXPECT_EQ(Base64Decode(env->Salt)->size(), 16u);
    // 12 bytes of nonce, 32 of key and 16 of tag make 60, and base64 turns 60 bytes into 80
    // characters with no padding.
    EXPECT_EQ(env->Wrap.size(), 80u);
    // The first 36 characters end just before the salt, which is random; up to there the text is
    // fixed, so this pins the member order.
    EXPECT_EQ(env->ToText().substr(0, 36), R"({"v":"envelope_v1","kdf":"argon2id",)");
    // The key comes from the secret as given: the trimmed form is another secret.
    auto back = Unwrap("  horse battery  ", &*env);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(back->SameAs(key));
    auto trimmed = Unwrap("horse battery", &*env);
    // The trimmed secret derives another key, so the wrap does not open; Unwrap reports that as a
    // wrong secret and not as the cipher's own error.
    EXPECT_EQ(Err(trimmed), "passphrase or rescue code is wrong");
    EXPECT_TRUE(IsWrongSecret(trimmed.error()));
    // The same key wrapped twice gives two envelopes.
    EXPECT_NE(Wrap("  horse battery  ", key)->Wrap, env->Wrap);

    struct Case {
        std::string name;
        std::string secret;
        DEK key;
        std::string want;
    };
    // The blank secret has a longer message than the two bad keys, yet all three must be
    // recognised as the same kind of error.
    std::vector<Case> refused = {
        {"blank secret", " \t\n", key, "envelope malformed: secret must not be empty"},
        {"31-byte key", "s", DEK(std::string(31, 'k')), "envelope malformed"},
        {"no key", "s", DEK(), "envelope malformed"},
    };
    for (const auto& c : refused) {
        auto r = Wrap(c.secret, c.key);
        EXPECT_EQ(Err(r), c.want) << c.name;
        // Testing !r first keeps error() from being read on a result that holds a value.
        EXPECT_TRUE(!r && IsEnvelopeMalformed(r.error())) << c.name;
    }
}

TEST(Keys, MalformedEnvelopesAreRefused) {
    Envelope good = *Wrap("pw", Key('a'));
    // Each case changes one member of a fresh copy of the good envelope, so the refusal can only
    // come from that member.
    auto with = [&](auto change) {
        Envelope e = good;
        change(e);
        return e;
    };
    std::vector<std::pair<std::string, Envelope>> cases = {
        {"other version", with([](Envelope& e) { e.V = "envelope_v2"; })},
        {"other kdf", with([](Envelope& e) { e.KDF = "scrypt"; })},
        {"15-byte salt", with([](Envelope& e) { e.Salt = Base64Encode(std::string(15, 's')); })},
        {"salt not base64", with([](Envelope& e) { e.Salt = "!!"; })},
        {"wrap not base64", with([](Envelope& e) { e.Wrap = "not base64"; })},
        {"wrap shorter than a nonce", with([](Envelope& e) { e.Wrap = Base64Encode("short"); })},
    };
    for (const auto& [name, env] : cases) EXPECT_EQ(Err(Unwrap("pw", &env)), "envelope malformed") << name;
    EXPECT_EQ(Err(Unwrap("pw", nullptr)), "envelope malformed");
    // A wrap that opens to other than 32 bytes counts as the wrong secret.
    Envelope tampered = with([](Envelope& e) {
        std::string w = *Base64Decode(e.Wrap);
        // Byte 20 lies past the 12-byte nonce, inside the sealed part. Base64 and length stay
        // valid, so the change is found only when the wrap is opened, and damage there cannot be
        // told from a wrong secret.
        w[20] ^= 1;
        e.Wrap = Base64Encode(w);
    });
    EXPECT_EQ(Err(Unwrap("pw", &tampered)), "passphrase or rescue code is wrong");

    // Envelope texts from the service: members of the wrong kind are malformed, unknown ones ignored.
    EXPECT_TRUE(Envelope::Parse(R"({"V":"envelope_v1","kdf":"argon2id","salt":"","wrap":"","extra":[1]})"));
    // An upper-case "V" fills the member and the absent ones are no error. Parse checks only the
    // shape; versions, salt length and the wrap are judged by Unwrap.
    EXPECT_EQ(Envelope::Parse(R"({"V":"envelope_v1"})")->V, "envelope_v1");
    // Besides wrong kinds and cut-off text, a member given twice is refused, so neither of its two
    // values is silently chosen.
    for (std::string bad : {"", "[]", "null", R"({"salt":5})", R"({"v":"envelope_v1","v":"x"})", "{\"v\":\"e"})
        EXPECT_TRUE(IsEnvelopeMalformed(Envelope::Parse(bad).error())) << bad;
}

TEST(Keys, EnableRestoreAndRescueCodes) {
    // With both secrets blank, the passphrase is the one reported.
    EXPECT_EQ(Err(Enable(" ", " ")), "passphrase malformed: passphrase must not be empty");
    EXPECT_EQ(Err(Enable("pw", "\n")), "passphrase malformed: rescue code must not be empty");
    EXPECT_TRUE(IsPassphraseMalformed(Enable("", "r").error()));
    auto m = Enable("pw", "abc123");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_TRUE(m->Key.usable());
    EXPECT_EQ(m->RescueCode, "abc123");
    EXPECT_TRUE(Unwrap("pw", &m->PassphraseWrap)->SameAs(m->Key));
    // Either secret alone opens the same data key, so losing one of them does not lose the data.
    EXPECT_TRUE(Unwrap("abc123", &m->RescueWrap)->SameAs(m->Key));

    auto code = NewRescueCode();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 32u);
    EXPECT_EQ(code->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*NewRescueCode(), *code);
    EXPECT_NE(NewDEK()->Text(), NewDEK()->Text());

    std::string text = Key('z').Text();
    // 32 bytes are ten groups of three and two bytes over: eleven groups of four characters, the
    // last ending in one "=".
    EXPECT_EQ(text.size(), 44u);
    EXPECT_TRUE(RestoreDEK(" " + text + "\n")->SameAs(Key('z')));
    // Valid base64 of 16 or 33 bytes fails on length alone. The last entry is a good key's text
    // without its final "=", so missing padding is refused too.
    for (std::string bad : {Base64Encode(std::string(16, 'x')), Base64Encode(std::string(33, 'x')), std::string("%%%"),
                            std::string(), text.substr(0, 43)}) {
        auto r = RestoreDEK(bad);
        EXPECT_EQ(Err(r), "stored dek is corrupt") << bad;
        EXPECT_TRUE(!r && IsStoredDEKCorrupt(r.error()));
    }
}

TEST(Keys, KeysAreWipedWhenReplaced) {
    DEK a = Key('a');
    // The copy is taken before the assignment below, to show that replacing one key leaves the
    // other's bytes alone.
    DEK b = a;
    b = Key('b');  // the copy's old bytes go; the original stays
    EXPECT_TRUE(a.SameAs(Key('a')));
    DEK moved = std::move(a);
    EXPECT_EQ(a.size(), 0u);  // NOLINT: the moved-from key holds nothing any more
    EXPECT_TRUE(moved.SameAs(Key('a')));
    EXPECT_FALSE(moved.SameAs(b));
    // Keys of different lengths compare as different, even where the shorter one matches the start
    // of the longer.
    EXPECT_FALSE(DEK(std::string(31, 'a')).SameAs(Key('a')));
}

TEST(Encryption, RowsAndObjects) {
    DEK key = Key('r');
    std::string row = R"({"UUID":"u-1","Content":"buy milk"})";
    // Sealing the same row twice must give two texts, because each call takes a new nonce; both
    // still open to the same row.
    auto one = EncryptRow(key, row), two = EncryptRow(key, row);
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    EXPECT_EQ(*DecryptRow(key, *one), row);
    EXPECT_EQ(*DecryptRow(key, *two), row);
    EXPECT_EQ(Base64Decode(*one)->size(), row.size() + 28);

    std::string sealed = *Base64Decode(*one);
    std::string flipped = sealed;
    flipped.back() ^= 1;
    struct Case {
        std::string name, text;
        DEK key;
        std::string want;
    };
    // The limit between the two errors is the nonce: 11 bytes are too short to hold one and count
    // as malformed, while 12 bytes pass that check and then fail to authenticate, having no tag.
    std::vector<Case> cases = {
        {"not base64", "***", key, "envelope malformed: row cipher is not base64"},
        {"shorter than a nonce", Base64Encode("elevenbytes"), key, "envelope malformed"},
        {"nonce only", Base64Encode(sealed.substr(0, 12)), key, "message authentication failed"},
        {"tampered", Base64Encode(flipped), key, "message authentication failed"},
        {"other key", *one, Key('x'), "message authentication failed"},
    };
    for (const auto& c : cases) {
        auto r = DecryptRow(c.key, c.text);
        EXPECT_EQ(Err(r), c.want) << c.name;
    }
    EXPECT_TRUE(IsAuthenticationFailed(DecryptRow(Key('x'), *one).error()));

    // Bytes of 0x89 are not valid UTF-8, so the image has to pass through as raw bytes and not as
    // text.
    std::string image(1000, '\x89');
    auto obj = EncryptAttachment(key, image);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->Object.size(), image.size() + 28);
    EXPECT_EQ(obj->ID, Sha256Hex(obj->Object));
    // The id is a hash of the whole object, nonce included, so sealing one image twice gives two
    // ids; equal ids cannot be used to find equal images.
    EXPECT_NE(EncryptAttachment(key, image)->ID, obj->ID);
    EXPECT_EQ(*DecryptAttachment(key, obj->Object), image);
    EXPECT_EQ(Err(DecryptAttachment(key, obj->Object.substr(0, 11))), "envelope malformed");
    std::string bent = obj->Object;
    bent[15] ^= 4;
    EXPECT_EQ(Err(DecryptAttachment(key, bent)), "message authentication failed");
    // An empty image is still an object of 28 bytes.
    EXPECT_EQ(*DecryptAttachment(key, EncryptAttachment(key, "")->Object), "");
}

TEST(RemoteRow, WrittenInOrderWithEmptyMembersLeftOut) {
    RemoteRow plain;
    plain.CreatedAt = *Time::ParseRFC3339("2024-05-01T10:00:00.5+08:00");
    plain.UUID = "u-1";
    plain.Content = "a <b> & c";
    // Done and Images are written even when false and empty, the latter as null, while other unset
    // members are left out. The characters <, > and & are escaped, and the time keeps its fraction
    // and offset.
    EXPECT_EQ(plain.ToText(),
              R"({"createdAt":"2024-05-01T10:00:00.5+08:00","UUID":"u-1","Content":"a \u003cb\u003e \u0026 c",)"
              R"("Done":false,"Images":null})");

    RemoteRow full = plain;
    full.SubtaskOrderVersion = full.MaterialsVersion = full.TaskFieldsVersion = 1;
    full.SubtaskOrder = 3;
    model::TaskMaterial m;
    m.ID = "m1";
    m.Text = "note";
    m.CreatedAt = Time::Unix(1700000000);
    full.Materials = {m};
    full.CompletionTimeUnknown = true;
    full.Reminder = model::TaskReminder{"deadline", std::nullopt, 30, "09:00", "Asia/Shanghai"};
    full.FocusDate = "2024-05-02";
    full.FocusOrder = 2;
    full.DueDate = "2024-05-03";
    full.PlannedDate = "2024-05-01";
    full.ArchivedAt = Time::Unix(1700000001);
    full.Kind = "project";
    // Inside a project, empty members are still written: the goal appears as "" and the order as
    // 0.
    full.Project = ProjectRecord{"Home", "", 0, false};
    full.ProjectUUID = "p-1";
    full.ParentUUID = "u-0";
    // The offset of 3600 seconds changes only how the time is shown: 22:13:22 UTC is written as
    // 23:13:22+01:00.
    full.Due = Time::Unix(1700000002, 0, 3600);
    full.Priority = 2;
    // A zero time that is set is written as year 1; being set decides whether the member appears,
    // not its value.
    full.DoneAt = Time();
    full.Done = true;
    full.Images = {"a.png"};
    full.Attachments = {AttachmentRef{"a.png", std::string(64, 'f'), 128, "image/png"}};
    // The revision is not part of the row's text, so 99 must be missing from the output and read
    // back as 0 below.
    full.Rev = 99;
    EXPECT_EQ(full.ToText(),
              R"({"subtaskOrderVersion":1,"subtaskOrder":3,"materialsVersion":1,)"
              R"("materials":[{"id":"m1","text":"note","images":null,"createdAt":"2023-11-14T22:13:20Z"}],)"
              R"("taskFieldsVersion":1,"completionTimeUnknown":true,)"
              R"("reminder":{"kind":"deadline","offsetMinutes":30,"clock":"09:00","zone":"Asia/Shanghai"},)"
              R"("focusDate":"2024-05-02","focusOrder":2,"dueDate":"2024-05-03","plannedDate":"2024-05-01",)"
              R"("archivedAt":"2023-11-14T22:13:21Z","kind":"project",)"
              R"("project":{"name":"Home","goal":"","sortOrder":0,"archived":false},"projectUuid":"p-1",)"
              R"("parentUuid":"u-0","due":"2023-11-14T23:13:22+01:00","priority":2,)"
              R"("createdAt":"2024-05-01T10:00:00.5+08:00","doneAt":"0001-01-01T00:00:00Z","UUID":"u-1",)"
              R"("Content":"a \u003cb\u003e \u0026 c","Done":true,"Images":["a.png"],)"
              R"("attachments":[{"filename":"a.png","sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","size":128,"mime":"image/png"}]})");
    // Read back, the revision aside.
    auto back = RemoteRow::Parse(full.ToText());
    ASSERT_TRUE(back) << back.error().message;
    // Comparing texts covers every written member at once, including time offsets and nested
    // records.
    EXPECT_EQ(back->ToText(), full.ToText());
    EXPECT_EQ(back->Rev, 0);
}

TEST(RemoteRow, ReadWithoutRegardToCase) {
    // Names are matched without regard to case in nested objects and list elements too, and an
    // unknown member is skipped whole, whatever it contains.
    auto r = RemoteRow::Parse(
        R"({"uuid":"u-2","CONTENT":"x","done":true,"createdat":"2024-01-01T00:00:00Z","Images":null,)"
        R"("PROJECT":{"NAME":"n","sortorder":4},"Reminder":{"KIND":"absolute","At":"2024-01-02T00:00:00Z"},)"
        R"("Materials":[{"ID":"m","Text":"t","CreatedAt":"2024-01-01T00:00:00Z"}],"unknown":{"deep":[1]},)"
        R"("subtaskOrderVersion":-1})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->UUID, "u-2");
    EXPECT_EQ(r->Content, "x");
    EXPECT_TRUE(r->Done);
    EXPECT_EQ(r->CreatedAt.RFC3339(), "2024-01-01T00:00:00Z");
    EXPECT_EQ(r->Project->Name, "n");
    EXPECT_EQ(r->Project->SortOrder, 4);
    EXPECT_EQ(r->Reminder->Kind, "absolute");
    EXPECT_EQ(r->Reminder->At->RFC3339(), "2024-01-02T00:00:00Z");
    EXPECT_EQ(r->Materials.at(0).ID, "m");
    EXPECT_EQ(r->SubtaskOrderVersion, -1);  // read as written; the applying side refuses it
    EXPECT_TRUE(r->Images.empty());
    // Missing members are zero.
    auto empty = RemoteRow::Parse("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->CreatedAt.IsZero());
    // An absent project stays unset and does not become a record with empty members.
    EXPECT_FALSE(empty->Project);

    struct Case {
        std::string body, want;
    };
    // Errors name the member and the expected type; for a list element, the type is that of the
    // element. The twenty nines exceed int64 and appear in the message rounded to 1 and twenty
    // zeros. "yesterday" is a valid string, so it fails later, in the time parser, whose message
    // names no member. In the cut-off object, column 11 is its last character.
    std::vector<Case> hostile = {
        {R"({"UUID":5})", R"(json: cannot unmarshal number 5 into field "UUID" of type string)"},
        {R"({"priority":"high"})", R"(json: cannot unmarshal string into field "priority" of type int64)"},
        {R"({"focusOrder":99999999999999999999})",
         R"(json: cannot unmarshal number 100000000000000000000 into field "focusOrder" of type int64)"},
        {R"({"subtaskOrder":1.5})", R"(json: cannot unmarshal number 1.5 into field "subtaskOrder" of type int64)"},
        {R"({"Done":"yes"})", R"(json: cannot unmarshal string into field "Done" of type bool)"},
        {R"({"Images":"a.png"})", R"(json: cannot unmarshal string into field "Images" of type []string)"},
        {R"({"attachments":[3]})", R"(json: cannot unmarshal number 3 into field "attachments" of type AttachmentRef)"},
        {R"({"project":[]})", R"(json: cannot unmarshal array into field "project" of type ProjectRecord)"},
        {R"({"createdAt":"yesterday"})", R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse)"},
        {R"({"UUID":"u")", "EOF while parsing an object at line 1 column 11"},
        {R"([])", R"(json: cannot unmarshal array into field "RemoteRow" of type RemoteRow)"},
    };
    for (const auto& c : hostile) EXPECT_EQ(Err(RemoteRow::Parse(c.body)), c.want) << c.body;
}

}  // namespace
}  // namespace kyv::todo::pro::sync
