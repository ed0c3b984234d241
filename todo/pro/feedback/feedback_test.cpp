// Feedback against the fake public endpoints and the fake account service: the field rules, the
// attachment limits, the requests as the fakes receive them and the answers they may give.
#include "todo/pro/feedback/feedback.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "testing/fake_proxy.h"
#include "testing/fake_service.h"
#include "testing/raw_server.h"
#include "todo/pro/testing/account.h"
#include "todo/pro/testing/fixture.h"
#include "todo/release/release.h"

namespace kyv::todo::pro {
namespace {

using feedback::feedbackAttachmentLimit;
using feedback::feedbackBareEmail;
using feedback::FeedbackAttachmentResult;
using feedback::FeedbackResult;
using feedback::FeedbackSubmission;
using testing::AccountSetup;
using testing::kProfile;
using testing::ServiceTest;
using std::chrono::seconds;

// Passed to the lower-case feedback calls, which take a context and a base address. The upper-case
// SubmitFeedback and the calls made through the application need neither.
const Context bg = Context::Background();

// Joins n copies of s, and n = 0 gives an empty string. The count is of copies, not bytes: 3500
// copies of a three-byte character make 3500 code points in 10500 bytes.
std::string Repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Flattens a result into one string so that a table row can name success and failure in the same
// column. The value of a success is dropped here, so tests that care about it read it from the
// result itself.
std::string Outcome(const auto& r) { return r ? std::string("ok") : r.error().message; }

// Fixture with two separate fake servers. The public endpoints are played by fake_, the account
// service by the svc inside b_, and a test proves which route a call took by counting the requests
// at each.
class Feedback : public ServiceTest {
protected:
    // The order follows the dependencies: the base class provides store_, the account setup is
    // built on it, and the feedback object takes its facilities from that setup. Attaching nullptr
    // leaves the service without an application; the tests that go through the page's calls attach
    // their own. The two standing answers are valid, so a row fails only when the code under test
    // refuses it or a test puts another answer in their place.
    void SetUp() override {
        ServiceTest::SetUp();
        b_ = std::make_unique<AccountSetup>(store_);
        b_->pro->Attach(nullptr);
        fb_ = std::make_unique<feedback::Feedback>(b_->facilities());
        fake_.Reply("POST", "/api/v1/public/feedback", 200, R"({"data":{"ticketId":"FB-1"}})");
        fake_.Reply("POST", "/api/v1/public/feedback/attachments", 200, R"({"data":{"url":"https://cdn.example/a.png"}})");
    }
    // Takes things down in the reverse order of SetUp, since fb_ was built from the facilities of
    // b_, and b_ from the store that the base class looks after.
    void TearDown() override {
        fb_.reset();
        b_.reset();
        ServiceTest::TearDown();
    }
    // Names the base address itself and so goes straight to the public endpoint. SubmitFeedback,
    // used further down, instead picks the account service when someone is signed in.
    Result<FeedbackResult> Submit(FeedbackSubmission f) { return fb_->submitFeedback(bg, fake_.url(), std::move(f)); }
    // The data argument is Base64 text, as the page would send it, not the raw bytes of the file.
    Result<FeedbackAttachmentResult> Upload(std::string_view name, std::string_view type, std::string_view data) {
        return fb_->uploadFeedbackAttachment(bg, fake_.url(), name, type, data);
    }
    // The service and the feedback methods bound as the composition root binds them.
    platform::desktop::BoundService Bound() {
        // Puts both method lists into one service, so that Call(app, "SubmitFeedback", ...) finds
        // the method by name and decodes its JSON arguments on the way to fb_.
        return testing::Bound({service::ServiceMethods(*b_->pro), feedback::FeedbackMethods(*fb_)});
    }
    kyv::testing::FakeService fake_;  // the public endpoints; the setup's fake is the account service
    std::unique_ptr<AccountSetup> b_;
    // Declared after b_, so even without TearDown it would be destroyed first.
    std::unique_ptr<feedback::Feedback> fb_;
};

// Runs one submission per row and checks both the error code and whether a request left at all.
TEST_F(Feedback, FieldRules) {
    // One code point but three bytes in UTF-8. The row with 3500 of them passes only if the
    // message limit counts code points, as a byte count would already stand at 10500.
    const std::string han = "字";
    struct Case {
        std::string name;
        FeedbackSubmission f;
        std::string want;  // "ok" or the error
    };
    // Builds a submission that is valid apart from what the row changes. Category comes last
    // because few rows need to set it.
    auto with = [](std::string message, std::string contact = "", std::vector<std::string> attachments = {},
                   std::string category = "problem") {
        return FeedbackSubmission{std::move(category), std::move(message), std::move(contact), std::move(attachments)};
    };
    // Limits are tested on both sides. "@example.com" has 12 characters, so 148 + 12 = 160 is the
    // longest contact accepted and 149 + 12 = 161 is refused, with the general code and not the
    // e-mail one. The six attachments are the same address repeated, so duplicates are allowed,
    // and 512 times "u" passes, so an attachment address is held to a length and to not being
    // blank, not to the form of a URL. The last two rows fix the order of the checks: message,
    // then contact, then category.
    std::vector<Case> cases = {
        {"3500 code points", with(Repeat(han, 3500)), "ok"},
        {"3501 code points", with(Repeat(han, 3501)), "FEEDBACK_INVALID"},
        {"blank message", with(" \t\n "), "FEEDBACK_INVALID"},
        {"message counted after trimming", with("  " + Repeat("a", 3500) + "\n"), "ok"},
        {"bare contact", with("hi", " ann@example.com "), "ok"},
        {"contact of 160", with("hi", Repeat("a", 148) + "@example.com"), "ok"},
        {"contact of 161", with("hi", Repeat("a", 149) + "@example.com"), "FEEDBACK_INVALID"},
        {"display name", with("hi", "Ann <ann@example.com>"), "FEEDBACK_EMAIL_INVALID"},
        {"angle brackets", with("hi", "<ann@example.com>"), "FEEDBACK_EMAIL_INVALID"},
        {"quoted local part", with("hi", R"("ann"@example.com)"), "FEEDBACK_EMAIL_INVALID"},
        {"comment", with("hi", "ann@example.com (Ann)"), "FEEDBACK_EMAIL_INVALID"},
        {"line break inside", with("hi", "ann@exa\r\nmple.com"), "FEEDBACK_EMAIL_INVALID"},
        {"no at sign", with("hi", "ann.example.com"), "FEEDBACK_EMAIL_INVALID"},
        {"double dot", with("hi", "ann..b@example.com"), "FEEDBACK_EMAIL_INVALID"},
        {"two at signs", with("hi", "a@b@example.com"), "FEEDBACK_EMAIL_INVALID"},
        {"address literal", with("hi", "ann@[127.0.0.1]"), "ok"},
        {"bad address literal", with("hi", "ann@[localhost]"), "FEEDBACK_EMAIL_INVALID"},
        {"six attachments", with("hi", "", std::vector<std::string>(6, "https://cdn.example/a")), "ok"},
        {"seven attachments", with("hi", "", std::vector<std::string>(7, "https://cdn.example/a")), "FEEDBACK_INVALID"},
        {"address of 512 bytes", with("hi", "", {Repeat("u", 512)}), "ok"},
        {"address of 513 bytes", with("hi", "", {Repeat("u", 513)}), "FEEDBACK_INVALID"},
        {"blank address", with("hi", "", {" "}), "FEEDBACK_INVALID"},
        {"unknown category", with("hi", "", {}, "bug"), "FEEDBACK_INVALID"},
        {"category in capitals", with("hi", "", {}, "Problem"), "FEEDBACK_INVALID"},
        // The first failing rule decides.
        {"bad contact and bad category", with("hi", "x", {}, "bug"), "FEEDBACK_EMAIL_INVALID"},
        {"blank message and bad contact", with("", "x"), "FEEDBACK_INVALID"},
    };
    for (const auto& cs : cases) {
        // Without this the count below would include the requests of earlier rows.
        fake_.ClearRequests();
        EXPECT_EQ(Outcome(Submit(cs.f)), cs.want) << cs.name;
        // A refused submission sends nothing.
        EXPECT_EQ(fake_.Count(), cs.want == "ok" ? 1u : 0u) << cs.name;
    }
}

TEST_F(Feedback, PublicRequestAsReceived) {
    // The surrounding blanks must be trimmed from message and contact, while the angle brackets
    // and the ampersand must arrive as typed, with no HTML or unicode escaping.
    auto r = Submit({"suggestion", "  more <colours> & themes \n", " ann@example.com ", {"https://cdn.example/a.png"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->TicketID, "FB-1");
    EXPECT_EQ(json::Write(r->ToJson()), R"({"ticketId":"FB-1"})");
    // The fake's record shows what crossed the wire, independent of what the client believes it
    // sent.
    auto seen = fake_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/public/feedback");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].Header("User-Agent"), "KYV-Zido/" + release::Build().version);
    auto body = json::Parse(seen[0].body);
    ASSERT_TRUE(body);
    // Parsing and writing again drops differences in white space but keeps the order of the keys,
    // which is part of the expected text. That text is a format string, so its literal braces are
    // doubled and the single pair takes the version. In the raw literals \n is the JSON escape,
    // two characters long. The footer names linux/amd64, which ties this expectation to that
    // platform.
    EXPECT_EQ(json::Write(*body),
              fmt::format(R"({{"category":"suggestion","message":"more <colours> & themes\n\n--- KYV Zido v{} | linux/amd64 ---",)"
                          R"("contact":"ann@example.com","attachments":["https://cdn.example/a.png"]}})",
                          release::Build().version));

    // No attachments: an empty list, not null.
    ASSERT_TRUE(Submit({"other", "hi", "", {}}));
    // Searches the raw body, not a parsed copy. The match also shows that a blank contact is sent
    // as an empty string and its key is not left out.
    EXPECT_NE(fake_.Requests().back().body.find(R"("contact":"","attachments":[]})"), std::string::npos);
}

// Both operations against the answers a server may give, each with its own codes.
TEST_F(Feedback, ServerAnswers) {
    // Stands as the target of the redirect below; its request count tells whether the client went
    // there.
    kyv::testing::FakeService elsewhere;
    // Both operations get the same answer in a row, which is why the bodies carry a ticketId and a
    // url side by side.
    struct Case {
        std::string name;
        kyv::testing::Canned answer;
        std::string submit, upload;
    };
    auto redirect = kyv::testing::Canned{302, "", "text/plain", {{"Location", elsewhere.url() + "/x"}}};
    // Only status 200 counts as success: 201 is rejected although its body is complete. A
    // rejection reports the status alone, and the code and message in the server's body are not
    // passed on. In the oversized row 70000 characters of padding come before the data, so a
    // reader that stops at 64 KiB, or 65536 bytes, never sees a complete document. A value made up
    // of blanks is invalid, yet one with blanks around it is returned untrimmed.
    std::vector<Case> cases = {
        {"rejected", {500, R"({"error":{"code":"X","message":"y"}})"}, "FEEDBACK_REJECTED: HTTP 500",
         "FEEDBACK_ATTACHMENT_REJECTED: HTTP 500"},
        {"not found", {404, ""}, "FEEDBACK_REJECTED: HTTP 404", "FEEDBACK_ATTACHMENT_REJECTED: HTTP 404"},
        {"other success status", {201, R"({"data":{"ticketId":"FB-1","url":"u"}})"}, "FEEDBACK_REJECTED: HTTP 201",
         "FEEDBACK_ATTACHMENT_REJECTED: HTTP 201"},
        {"blank value", {200, R"({"data":{"ticketId":"   ","url":"  "}})"}, "FEEDBACK_RESPONSE_INVALID",
         "FEEDBACK_ATTACHMENT_RESPONSE_INVALID"},
        {"not JSON", {200, "<html>"}, "FEEDBACK_RESPONSE_INVALID", "FEEDBACK_ATTACHMENT_RESPONSE_INVALID"},
        {"wrong type", {200, R"({"data":{"ticketId":7,"url":7}})"}, "FEEDBACK_RESPONSE_INVALID",
         "FEEDBACK_ATTACHMENT_RESPONSE_INVALID"},
        {"no data", {200, R"({"ok":true})"}, "FEEDBACK_RESPONSE_INVALID", "FEEDBACK_ATTACHMENT_RESPONSE_INVALID"},
        {"beyond 64 KiB", {200, R"({"pad":")" + Repeat("x", 70000) + R"(","data":{"ticketId":"T","url":"u"}})"},
         "FEEDBACK_RESPONSE_INVALID", "FEEDBACK_ATTACHMENT_RESPONSE_INVALID"},
        {"redirect", redirect, "FEEDBACK_NETWORK", "FEEDBACK_ATTACHMENT_NETWORK"},
        {"value kept as sent", {200, R"({"data":{"ticketId":" FB-2 ","url":" https://cdn.example/b "}})"}, "ok", "ok"},
    };
    for (const auto& cs : cases) {
        // Each answer serves a single request and is used up by the calls below, so it does not
        // carry over into the next row.
        fake_.ReplyOnce("POST", "/api/v1/public/feedback", cs.answer);
        fake_.ReplyOnce("POST", "/api/v1/public/feedback/attachments", cs.answer);
        auto s = Submit({"problem", "hi", "", {}});
        auto u = Upload("a.png", "image/png", Base64Encode("png"));
        EXPECT_EQ(Outcome(s), cs.submit) << cs.name;
        EXPECT_EQ(Outcome(u), cs.upload) << cs.name;
        // Of these rows only the last one succeeds, so the value compared here and the one below
        // belong to it.
        if (s) {
            EXPECT_EQ(s->TicketID, " FB-2 ");
        }
        if (u) {
            EXPECT_EQ(u->URL, " https://cdn.example/b ");
        }
    }
    // The redirect was not followed.
    EXPECT_EQ(elsewhere.Count(), 0u);

    // Nothing listening, and a peer that resets the connection.
    kyv::testing::RawServer reset(kyv::testing::RawServer::Reset);
    // These calls name their base address because Submit and Upload are tied to fake_. A refused
    // connection and one that is reset both end in the code that the redirect row gives.
    for (const std::string& base : {"http://127.0.0.1:" + std::to_string(kyv::testing::ClosedPort()), reset.url()}) {
        EXPECT_EQ(Outcome(fb_->submitFeedback(bg, base, {"problem", "hi", "", {}})), "FEEDBACK_NETWORK") << base;
        EXPECT_EQ(Outcome(fb_->uploadFeedbackAttachment(bg, base, "a.png", "image/png", Base64Encode("png"))),
                  "FEEDBACK_ATTACHMENT_NETWORK")
            << base;
    }
}

// Checks type, name, size and encoding one at a time; what a refused row must not do is reach the
// server.
TEST_F(Feedback, AttachmentRules) {
    const std::size_t mib = 1u << 20;
    struct Case {
        std::string name, filename, type, data;
        std::string want;
    };
    // These four bytes encode to "iVBORw==", so the row called "unpadded" holds the same content
    // without its padding. They also pass as video/quicktime, which shows that the content is not
    // compared with the declared type.
    std::string png = Base64Encode("\x89PNG");
    // The size rows need both a text check and a check of the decoded size. An image of 10 MiB is
    // 10485760 bytes and encodes to 13981016 characters, and so does one byte more, because both
    // end inside the same group of three; only decoding tells them apart. The row of 'A's is one
    // group of four longer, 13981020 characters. The row with a NUL gives its length, 7, since a
    // plain literal would end after "a". In the name rows 251 + 4 = 255 passes and 252 + 4 = 256
    // does not.
    std::vector<Case> cases = {
        {"png", "shot.png", "image/png", png, "ok"},
        {"video", "a.mov", "video/quicktime", png, "ok"},
        {"svg", "a.svg", "image/svg+xml", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"type in capitals", "a.png", "IMAGE/PNG", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"type with parameters", "a.png", "image/png; q=1", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"gif of exactly 10 MiB", "a.gif", "image/gif", Base64Encode(std::string(10 * mib, 'g')), "ok"},
        {"gif one byte over", "a.gif", "image/gif", Base64Encode(std::string(10 * mib + 1, 'g')),
         "FEEDBACK_ATTACHMENT_INVALID"},
        {"video over the image limit", "a.mp4", "video/mp4", Base64Encode(std::string(11 * mib, 'v')), "ok"},
        {"text beyond the padded length", "a.png", "image/png", std::string((10 * mib + 2) / 3 * 4 + 4, 'A'),
         "FEEDBACK_ATTACHMENT_INVALID"},
        {"empty file", "a.png", "image/png", "", "FEEDBACK_ATTACHMENT_INVALID"},
        {"not Base64", "a.png", "image/png", "!!!!", "FEEDBACK_ATTACHMENT_INVALID"},
        {"unpadded", "a.png", "image/png", "iVBORw", "FEEDBACK_ATTACHMENT_INVALID"},
        {"empty name", "", "image/png", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"slash", "a/b.png", "image/png", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"backslash", "a\\b.png", "image/png", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"line feed", "a\nb.png", "image/png", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"carriage return", "a\rb.png", "image/png", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"NUL", std::string("a\0b.png", 7), "image/png", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"tab", "a\tb.png", "image/png", png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"padding inside", "a.png", "image/png", "AA==" + png, "FEEDBACK_ATTACHMENT_INVALID"},
        {"name of 255", Repeat("n", 251) + ".png", "image/png", png, "ok"},
        {"name of 256", Repeat("n", 252) + ".png", "image/png", png, "FEEDBACK_ATTACHMENT_INVALID"},
    };
    for (const auto& cs : cases) {
        fake_.ClearRequests();
        EXPECT_EQ(Outcome(Upload(cs.filename, cs.type, cs.data)), cs.want) << cs.name;
        // A refused file must leave the count at zero, so the rules are applied before the upload
        // and not left to the server.
        EXPECT_EQ(fake_.Count(), cs.want == "ok" ? 1u : 0u) << cs.name;
    }
}

// The upload exactly as it arrives on the wire (the HTTP fake would take a multipart body apart).
TEST_F(Feedback, MultipartAsReceived) {
    // The handler runs while the test thread is still waiting inside the upload, so the list is
    // shared between threads and is written and read under this lock.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> got;  // head, body
    // Receives the socket and the request head; reading the body and writing the whole answer is
    // left to this function.
    kyv::testing::RawServer wire([&](int fd, const std::string& head) {
        std::size_t at = head.find("Content-Length: ");
        // "Content-Length: " is 16 characters long, and stoul stops at the carriage return after
        // the digits. A head without the field gives length 0 and an empty body.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        std::string body(length, '\0');
        // A single recv may return only part of the body, so each round asks for what is still
        // missing. If the peer closes early or an error occurs the loop ends, the rest of the body
        // stays zero bytes and the comparisons below fail.
        for (std::size_t n = 0; n < length;) {
            ssize_t r = ::recv(fd, body.data() + n, length - n, 0);
            if (r <= 0) break;
            n += static_cast<std::size_t>(r);
        }
        {
            // The request is recorded before the answer goes out, so once an upload has returned
            // its entry is in the list. The inner block releases the lock before the send.
            std::lock_guard lk(mu);
            got.emplace_back(head, body);
        }
        std::string answer = R"({"data":{"url":"https://cdn.example/a.png"}})";
        // Each connection carries one request, since the handler answers once; "Connection: close"
        // tells the client not to use it again.
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(answer.size()) + "\r\n\r\n" + answer;
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    });
    // The explicit length of 10 keeps the NUL and the byte after it, where a plain literal would
    // be cut short. The tail looks like a multipart delimiter and has to come through as ordinary
    // file content.
    std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\x01", 10) + "--not-a-boundary\r\n";
    // The fixture's Upload goes to fake_, so this one points at the raw server instead.
    auto upload = [&](std::string_view name) {
        return fb_->uploadFeedbackAttachment(bg, wire.url(), name, "image/png", Base64Encode(bytes));
    };
    auto r = upload(R"(my "best" shot.png)");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->URL, "https://cdn.example/a.png");
    EXPECT_EQ(json::Write(r->ToJson()), R"({"url":"https://cdn.example/a.png"})");
    ASSERT_TRUE(upload("a.png"));
    // A file the body carries in many parts, its last group of Base64 padded.
    const std::string big = RandomBytes((3 << 20) + 2);
    // 3 << 20 is 3145728, a multiple of 3, so the two extra bytes form an incomplete last group
    // and the encoding ends in one "=".
    ASSERT_TRUE(fb_->uploadFeedbackAttachment(bg, wire.url(), "big.png", "image/png", Base64Encode(big)));
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 3u);
    const std::string& big_body = got[2].second;
    // The first blank line ends the headers of the part. The search meets it before the random
    // bytes, so a blank line that happens to occur inside the file does no harm.
    std::size_t file_at = big_body.find("\r\n\r\n") + 4;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(big_body.substr(file_at, big.size()) == big);
    EXPECT_TRUE(big_body.substr(file_at + big.size()).starts_with("\r\n--")) << big_body.substr(file_at + big.size());
    const auto& [head, body] = got[0];
    EXPECT_TRUE(head.starts_with("POST /api/v1/public/feedback/attachments HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: KYV-Zido/" + release::Build().version + "\r\n"), std::string::npos) << head;
    const std::string prefix = "\r\nContent-Type: multipart/form-data; boundary=";
    std::size_t at = head.find(prefix);
    ASSERT_NE(at, std::string::npos) << head;
    // The prefix starts with a line break of its own. Searching from at + 2 steps over it and
    // finds the one that ends the header, and what lies between is the boundary.
    std::string boundary = head.substr(at + prefix.size(), head.find("\r\n", at + 2) - at - prefix.size());
    EXPECT_GE(boundary.size(), 30u);
    // Compares the body byte for byte: the opening delimiter, the part headers with the quotes in
    // the file name escaped by backslashes, the decoded bytes rather than their Base64, and the
    // closing delimiter with its two extra dashes.
    EXPECT_EQ(body, "--" + boundary + "\r\n" +
                        R"(Content-Disposition: form-data; name="file"; filename="my \"best\" shot.png")" +
                        "\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n");
    // A fresh boundary each time.
    EXPECT_EQ(got[1].first.find(boundary), std::string::npos);
}

// With a session in place the same page call becomes a support ticket at the account service, with
// other field names and the bearer token.
TEST_F(Feedback, SignedInBecomesSupportTicket) {
    platform::desktop::Application app;
    ASSERT_TRUE(app.Bind(Bound()));
    b_->pro->Attach(&app);
    // The token stored here is the one expected in the Authorization header below.
    b_->StoreSession("at-0", seconds(3600));
    b_->svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);
    ASSERT_TRUE(b_->bridge->RefreshAccount());
    b_->svc.Reply("POST", "/api/v1/me/support/tickets", 200, R"({"data":{"ticket":{"id":"T-9"}}})");

    struct Case {
        std::string category, contact, ticket_category, content_tail;
    };
    std::string footer = fmt::format("\n\n--- KYV Zido v{} | linux/amd64 ---", release::Build().version);
    // "problem" maps to "technical" and the other two to "other". A ticket has no contact field,
    // so a contact is trimmed and added as the last line of the content, after the footer; when it
    // is blank, that line is absent.
    for (const auto& cs : std::vector<Case>{
             {"suggestion", " ann@example.com ", "other", footer + "\n\nReply contact: ann@example.com"},
             {"problem", "", "technical", footer},
             {"other", "", "other", footer},
         }) {
        // Also drops the requests made while the account was refreshed, so that exactly one
        // remains to be checked.
        b_->svc.ClearRequests();
        // Through the page's call: the public endpoints are not asked.
        auto r = Call(app, "SubmitFeedback",
                      Json::array({{{"category", cs.category},
                                    {"message", " it broke "},
                                    {"contact", cs.contact},
                                    {"attachments", {"https://cdn.example/a.png"}}}}));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(json::Write(*r), R"({"ticketId":"T-9"})");
        auto seen = b_->svc.Requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, "/api/v1/me/support/tickets");
        EXPECT_EQ(seen[0].Header("Authorization"), "Bearer at-0");
        Json want{{"category", cs.ticket_category},
                  {"subject", "KYV Zido feedback"},
                  {"content", "it broke" + cs.content_tail},
                  {"attachments", {"https://cdn.example/a.png"}}};
        EXPECT_EQ(json::Write(*json::Parse(seen[0].body)), json::Write(want)) << cs.category;
    }
    EXPECT_EQ(fake_.Count(), 0u);

    // The account service's errors come back unchanged; the field rules still apply first.
    b_->svc.ReplyOnce("POST", "/api/v1/me/support/tickets", 200, R"({"data":{"ticket":{"id":""}}})");
    EXPECT_EQ(Outcome(fb_->SubmitFeedback({"other", "hi", "", {}})), "FEEDBACK_RESPONSE_INVALID");
    b_->svc.ReplyOnce("POST", "/api/v1/me/support/tickets", 429, R"({"error":{"code":"RATE_LIMITED","message":"slow down"}})");
    // Unlike the public endpoint, which reduces a refusal to its HTTP status, the ticket route
    // passes on the server's own code and message.
    EXPECT_EQ(Outcome(fb_->SubmitFeedback({"other", "hi", "", {}})), "RATE_LIMITED: slow down");
    // The standing T-9 answer is in force again here, so a request that got through would give
    // "ok".
    EXPECT_EQ(Outcome(fb_->SubmitFeedback({"other", "hi", "Ann <a@b.c>", {}})), "FEEDBACK_EMAIL_INVALID");
}

// Signed out, the page's calls go to the build environment's own address, whatever
// KYV_ACCOUNT_BASE_URL says, and through the user's proxy setting.
TEST_F(Feedback, PublicAddressIsTheEnvironmentDefault) {
    platform::desktop::Application app;
    ASSERT_TRUE(app.Bind(Bound()));
    b_->pro->Attach(&app);
    kyv::testing::FakeProxy proxy;
    // Turns the proxy on. Its log then shows which host the client wanted, without any traffic to
    // the real one.
    ASSERT_TRUE(b_->pro->SaveNetworkConfig({true, proxy.url()}));
    // Contact and attachments are missing from the argument. That the call gets as far as a
    // network error shows that absent fields count as blank.
    auto s = Call(app, "SubmitFeedback", Json::array({{{"category", "problem"}, {"message", "hi"}}}));
    EXPECT_EQ(Outcome(s), "FEEDBACK_NETWORK");
    auto u = Call(app, "UploadFeedbackAttachment",
                  Json::array({{{"filename", "a.png"}, {"contentType", "image/png"}, {"data", Base64Encode("png")}}}));
    EXPECT_EQ(Outcome(u), "FEEDBACK_ATTACHMENT_NETWORK");
    auto host = network::ParseURL(release::Build().api_origin_sandbox);
    ASSERT_TRUE(host);
    auto log = proxy.Log();
    ASSERT_EQ(log.size(), 2u);
    // HTTPS through a proxy begins with CONNECT and a target of host and port, so the two entries,
    // one per call, reveal the address even though both calls fail.
    for (const auto& e : log) EXPECT_EQ(e.method + " " + e.target, "CONNECT " + host->host + ":443");
    EXPECT_EQ(b_->svc.Count(), 0u);

    // Arguments of the wrong shape are refused before anything is sent.
    EXPECT_EQ(Outcome(Call(app, "SubmitFeedback", Json::array({{{"attachments", "x"}}}))),
              "argument 0: decode \"attachments\": expected a list of strings");
    // A call without its argument is treated as an empty submission and fails on the blank
    // message, not on the number of arguments.
    EXPECT_EQ(Outcome(Call(app, "SubmitFeedback", Json::array())), "FEEDBACK_INVALID");
    EXPECT_EQ(Outcome(Call(app, "UploadFeedbackAttachment", Json::array({{{"data", 5}}}))),
              "argument 0: decode \"data\": expected a string");
    // The count is unchanged from above, so none of the refused calls got as far as the proxy.
    EXPECT_EQ(proxy.Log().size(), 2u);
}

}  // namespace
}  // namespace kyv::todo::pro
