/*
 * Checks what the page sends as feedback and passes it on over the network. A submission is
 * decoded, trimmed, validated and given a version footer, then becomes a support ticket when
 * signed in or a public POST otherwise. An attachment stays Base64 text throughout: one pass
 * measures its decoded size, and the multipart body then decodes the pieces asked for while the
 * request is sent. Both public requests end in postPublic, which turns failures into codes that
 * start with the operation's name.
 */
#include "todo/pro/feedback/feedback.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/unicode.h"
#include "platform/desktop/bind.h"
#include "todo/pro/account/client.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::feedback {

namespace {

using account::DecodeObject;
using account::DecodeString;

constexpr std::size_t kMaxMessage = 3500;        // code points
constexpr std::size_t kMaxContact = 160;         // code points
constexpr std::size_t kMaxAttachments = 6;
constexpr std::size_t kMaxAttachmentURL = 512;   // bytes
constexpr std::size_t kMaxFilename = 255;        // code points
constexpr std::size_t kMaxAnswer = 64 * 1024;
constexpr auto kSubmitLimit = std::chrono::seconds(20);
constexpr auto kUploadLimit = std::chrono::seconds(90);

std::string userAgent() { return "KYV-Zido/" + release::Build().version; }

// "linux-amd64" as its two halves, "linux" and "amd64".
std::pair<std::string_view, std::string_view> osArch() {
    // In "linux-amd64" the dash is at 5, so the halves are characters 0 to 4 and 6 onward. Without
    // a dash both halves are the whole text, since npos + 1 wraps to 0.
    std::string_view p = release::kPlatform;
    std::size_t dash = p.find('-');
    return {p.substr(0, dash), p.substr(dash + 1)};
}

// Callers check the message length first, so the footer does not count towards the limit of 3500
// code points.
std::string decorated(std::string_view message) {
    auto [os, arch] = osArch();
    return fmt::format("{}\n\n--- KYV Zido v{} | {}/{} ---", message, release::Build().version, os, arch);
}

// atext of an address, with "." allowed: printable ASCII without the specials, and any non-ASCII
// character.
bool atext(unsigned char c) {
    // The test goes byte by byte, so each byte of a multi-byte UTF-8 character passes here. The
    // parameter is unsigned because such bytes could be negative as plain char.
    if (c >= 0x80) return true;
    if (c < '!' || c > '~') return false;
    return std::string_view("()<>[]:;@\\,\"").find(static_cast<char>(c)) == std::string_view::npos;
}

bool dotAtom(std::string_view s) {
    // atext lets dots through, so their placement is checked here: ".a", "a." and "a..b" are
    // refused. The empty test must come first, as front and back need a character.
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    for (unsigned char c : s)
        if (!atext(c)) return false;
    return true;
}

bool ipLiteral(std::string_view s) {
    // Three characters are the least that leave something between the brackets, so "[]" is
    // refused.
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    std::string ip(s.substr(1, s.size() - 2));
    unsigned char buf[16];
    return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// {"data": {key}} from at most the first 64 KiB of an answer; "" when it does not decode.
std::string dataMember(network::Response& res, const char* key) {
    // The body is closed whether or not the read succeeded. Every failure from here on gives "",
    // which postPublic reports as an invalid response.
    auto body = res.body->ReadAll(kMaxAnswer);
    res.body->Close();
    if (!body) return "";
    auto j = json::Parse(*body, {.allow_duplicates = true});
    if (!j || !DecodeObject(*j)) return "";
    const Json* data = json::Member(*j, "data");
    if (!data || data->is_null()) return "";
    std::string out;
    if (!DecodeObject(*data) || !DecodeString(*data, key, out)) return "";
    return out;
}

// POSTs `req` (its address and body) to a public endpoint under the client's limit (the context ends
// with it too) and gives the answer's non-blank {"data": {key}} as sent; failures are the
// operation's codes: "<code>_NETWORK", "<code>_REJECTED: HTTP <status>" and "<code>_RESPONSE_INVALID".
Result<std::string> postPublic(const Context& ctx, const network::Client& client, network::Request req,
                               std::string content_type, const char* key, std::string_view code) {
    req.Method = "POST";
    req.Set("Content-Type", std::move(content_type));
    req.Set("User-Agent", userAgent());
    req.Ctx = Context::WithTimeout(ctx, client.timeout());
    auto res = client.Do(std::move(req));
    if (!res) return fail(Coded(fmt::format("{}_NETWORK", code)));
    // Exactly 200 counts as success, so 201 or 204 is refused too. For "FEEDBACK" and 503 the
    // error is made from "FEEDBACK_REJECTED: HTTP 503" and the plain "FEEDBACK_REJECTED".
    if (res->Status != 200) {
        res->body->Close();
        return fail(Error(fmt::format("{}_REJECTED: HTTP {}", code, res->Status), fmt::format("{}_REJECTED", code)));
    }
    std::string value = dataMember(*res, key);
    if (unicode::TrimSpace(value).empty()) return fail(Coded(fmt::format("{}_RESPONSE_INVALID", code)));
    return value;
}

// The decoded size of standard padded Base64 text, checked as Base64Decode checks it but a part at a
// time, so that the file is never held decoded; nullopt when the text is not such Base64.
std::optional<uint64_t> base64Size(std::string_view text) {
    constexpr std::size_t kPart = 64 << 10;  // characters, whole groups of four
    // With the whole length and kPart both multiples of four, no part splits a group, so each part
    // decodes by itself.
    if (text.size() % 4 != 0) return std::nullopt;
    // Only the last group may hold padding; a part of its own would take it for its end.
    if (std::size_t eq = text.find('='); eq != std::string_view::npos && eq + 2 < text.size()) return std::nullopt;
    // "QUJDRA==" has its first "=" at 6 of 8, so the padding is accepted, and it counts as 4
    // bytes. Empty text gives 0, which the upload refuses.
    uint64_t size = 0;
    for (std::size_t at = 0; at < text.size(); at += kPart) {
        auto part = Base64Decode(text.substr(at, kPart));
        if (!part) return std::nullopt;
        size += part->size();
    }
    return size;
}

// A multipart body of one file given as Base64 text, made while it is sent: each part of the file
// is decoded from the text where it lies.
class MultipartFile {
public:
    // The text is viewed, not copied, so it must outlive this object, and `size` must be the
    // decoded size of that same text.
    MultipartFile(std::string head, std::string_view base64, uint64_t size, std::string tail)
        : head_(std::move(head)), base64_(base64), size_(size), tail_(std::move(tail)) {}
    uint64_t size() const { return head_.size() + size_ + tail_.size(); }

    // Up to `max` bytes from `offset`; 0 when the text fails to decode.
    std::size_t At(uint64_t offset, char* buf, std::size_t max) const {
        // No position is kept between calls, so a range can be asked for again or out of order.
        // One call may fill the buffer from the head, the file and the tail in turn.
        std::size_t n = 0;
        // Advances `offset` along with `n`, so the conditions below see where the previous piece
        // stopped and carry on from there.
        auto put = [&](const char* from, uint64_t length) {
            std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(max - n, length));
            std::memcpy(buf + n, from, k);
            n += k;
            offset += k;
        };
        if (offset < head_.size()) put(head_.data() + offset, head_.size() - offset);
        if (n < max && offset >= head_.size() && offset < head_.size() + size_) {
            uint64_t at = offset - head_.size();
            uint64_t want = std::min<uint64_t>(max - n, size_ - at);
            // Widens the wanted bytes to whole groups of four characters. For at = 4 and want = 5,
            // first is 4 and last is 12; these 8 characters decode to bytes 3 to 8, and skipping
            // at % 3 = 1 leaves bytes 4 to 8.
            uint64_t first = at / 3 * 4, last = std::min<uint64_t>((at + want + 2) / 3 * 4, base64_.size());
            auto bytes = Base64Decode(base64_.substr(first, last - first));
            // Returns 0 even if part of the head was already copied, so a failed decode is not
            // mistaken for a short read.
            if (!bytes || bytes->size() < at % 3 + want) return 0;
            put(bytes->data() + at % 3, want);
        }
        uint64_t tail_at = head_.size() + size_;
        if (n < max && offset >= tail_at && offset < size()) put(tail_.data() + (offset - tail_at), size() - offset);
        return n;
    }

private:
    std::string head_;
    std::string_view base64_;
    uint64_t size_;
    std::string tail_;
};

// An upload's fields; its Base64 text is seen where the call's arguments hold it (up to 60 MiB).
struct UploadFields {
    std::string filename, type;
    std::string_view data;
};

Result<UploadFields> readUpload(const Json& j) {
    UploadFields u;
    // A null argument gives empty fields, which the upload then refuses because the empty media
    // type has no limit.
    if (j.is_null()) return u;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "filename", u.filename));
    KYV_TRY(DecodeString(j, "contentType", u.type));
    if (const Json* d = json::Member(j, "data"); d && !d->is_null()) {
        if (!d->is_string()) return fail("decode \"data\": expected a string");
        // Points into `j` itself, so the fields must not be used after the JSON value is gone or
        // changed.
        u.data = d->get_ref<const std::string&>();
    }
    return u;
}

// A media-type parameter value in quotes.
std::string quoted(std::string_view v) {
    // The name a"b becomes "a\"b". Control characters pass unchanged, so the caller must have
    // refused them before.
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace
}  // namespace kyv::todo::pro::feedback

namespace kyv::platform::desktop {

// Needed before FeedbackMethods uses Form<UploadFields>. A specialization has to stand in a
// namespace that encloses its template, which is why the feedback namespace is closed and opened
// again around it.
template <>
struct ArgType<todo::pro::feedback::UploadFields> {
    // Its decoder always names the fault itself, so this text is never shown.
    [[maybe_unused]] static constexpr std::string_view kExpected = "object";
    // The result still views the Base64 text inside `v`, so `v` has to live until the bound method
    // has returned.
    static Decoded<todo::pro::feedback::UploadFields> Decode(const Json& v) {
        auto u = todo::pro::feedback::readUpload(v);
        if (!u) return std::unexpected(std::move(u.error()));
        return std::move(*u);
    }
};

}  // namespace kyv::platform::desktop

namespace kyv::todo::pro::feedback {

Result<FeedbackSubmission> FeedbackSubmission::FromJson(const Json& j) {
    FeedbackSubmission f;
    // A null argument gives an empty submission, which submitFeedback refuses for its empty
    // message.
    if (j.is_null()) return f;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "category", f.Category));
    KYV_TRY(DecodeString(j, "message", f.Message));
    KYV_TRY(DecodeString(j, "contact", f.Contact));
    // A missing or null list means no attachments, while a single entry that is not a string fails
    // the whole submission.
    if (const Json* a = json::Member(j, "attachments"); a && !a->is_null()) {
        if (!a->is_array()) return fail("decode \"attachments\": expected a list of strings");
        for (const Json& v : *a) {
            if (!v.is_string()) return fail("decode \"attachments\": expected a list of strings");
            f.Attachments.push_back(v.get<std::string>());
        }
    }
    return f;
}

Result<FeedbackAttachmentUpload> FeedbackAttachmentUpload::FromJson(const Json& j) {
    auto u = readUpload(j);
    KYV_TRY(u);
    // Copies the Base64 text, so this result, unlike UploadFields, does not depend on the life of
    // `j`.
    return FeedbackAttachmentUpload{std::move(u->filename), std::move(u->type), std::string(u->data)};
}

std::optional<std::size_t> feedbackAttachmentLimit(std::string_view media_type) {
    // The shifts give 10485760 bytes for an image and 47185920 for a video.
    constexpr std::size_t kImage = 10u << 20, kVideo = 45u << 20;
    for (std::string_view t : {"image/png", "image/jpeg", "image/webp", "image/gif"})
        if (media_type == t) return kImage;
    for (std::string_view t : {"video/mp4", "video/webm", "video/quicktime"})
        if (media_type == t) return kVideo;
    return std::nullopt;
}

bool feedbackBareEmail(std::string_view contact) {
    // Splits at the last "@". In "a@b@c" the local part is "a@b", which atext refuses, so a second
    // "@" cannot get through. The domain needs no dot: "a@localhost" passes.
    std::size_t at = contact.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view local = contact.substr(0, at), domain = contact.substr(at + 1);
    // A quoted local part parses, but its address drops the quotes and so never equals the text.
    if (!dotAtom(local)) return false;
    return dotAtom(domain) || ipLiteral(domain);
}

// The service is held by reference and must exist already, while the account manager is kept alive
// through shared ownership.
Feedback::Feedback(const Facilities& f) : svc_(*f.service), accounts_(f.accounts) {}

Result<FeedbackResult> Feedback::SubmitFeedback(const FeedbackSubmission& f) {
    auto base = account::EnvironmentBaseURL(release::Build().environment, "");
    // The address is settled before the route is chosen, so a failure here also stops a signed-in
    // submission that would not use it.
    KYV_TRY(base);
    return submitFeedback(Context::Background(), *base, f);
}

Result<FeedbackAttachmentResult> Feedback::UploadFeedbackAttachment(const FeedbackAttachmentUpload& u) {
    auto base = account::EnvironmentBaseURL(release::Build().environment, "");
    KYV_TRY(base);
    return uploadFeedbackAttachment(Context::Background(), *base, u.Filename, u.ContentType, u.Data);
}

Result<FeedbackResult> Feedback::submitFeedback(const Context& ctx, std::string_view base_url, FeedbackSubmission f) {
    // The trimmed texts are what is measured and what is sent, so surrounding blanks neither count
    // towards the limits nor reach the ticket.
    std::string message(unicode::TrimSpace(f.Message));
    std::string contact(unicode::TrimSpace(f.Contact));
    if (message.empty() || unicode::CountCodePoints(message) > kMaxMessage ||
        unicode::CountCodePoints(contact) > kMaxContact)
        return fail(Coded("FEEDBACK_INVALID"));
    // The contact is optional; the address check applies when something is left after trimming.
    if (!contact.empty() && !feedbackBareEmail(contact)) return fail(Coded("FEEDBACK_EMAIL_INVALID"));
    if (f.Attachments.size() > kMaxAttachments) return fail(Coded("FEEDBACK_INVALID"));
    // Trimming serves the blank test here; the address goes out as given, and its limit counts
    // bytes, not code points.
    for (const auto& a : f.Attachments)
        if (unicode::TrimSpace(a).empty() || a.size() > kMaxAttachmentURL) return fail(Coded("FEEDBACK_INVALID"));
    if (f.Category != "problem" && f.Category != "suggestion" && f.Category != "other") return fail(Coded("FEEDBACK_INVALID"));

    std::string text = decorated(message);
    Json attachments = Json::array();
    for (const auto& a : f.Attachments) attachments.push_back(a);

    if (accounts_->GetState().LoggedIn) {
        std::string content = text;
        // The ticket built below has no contact field, so the contact goes at the end of the text,
        // after the footer.
        if (!contact.empty()) content += "\n\nReply contact: " + contact;
        // "suggestion" and "other" both become "other"; the public body below keeps the category
        // as chosen.
        Json ticket{{"category", f.Category == "problem" ? "technical" : "other"},
                    {"subject", "KYV Zido feedback"},
                    {"content", content},
                    {"attachments", attachments}};
        // A failed ticket is returned as it is; the submission does not fall back to the public
        // endpoint.
        auto id = accounts_->CreateSupportTicket(ctx, ticket);
        KYV_TRY(id);
        return FeedbackResult{*id};
    }

    Json body{{"category", f.Category}, {"message", text}, {"contact", contact}, {"attachments", attachments}};
    network::Request req;
    req.URL = std::string(base_url) + "/api/v1/public/feedback";
    req.Body = json::Write(body, {.escaping = json::Escaping::Html});
    auto id = postPublic(ctx, svc_.networkHTTPClient(kSubmitLimit), std::move(req), "application/json", "ticketId", "FEEDBACK");
    KYV_TRY(id);
    return FeedbackResult{*id};
}

Result<FeedbackAttachmentResult> Feedback::uploadFeedbackAttachment(const Context& ctx, std::string_view base_url,
                                                                      std::string_view filename,
                                                                      std::string_view media_type,
                                                                      std::string_view data) {
    auto limit = feedbackAttachmentLimit(media_type);
    if (!limit) return fail(Coded("FEEDBACK_ATTACHMENT_INVALID"));
    // The name is put into a header line of the body, where a CR or LF would end the line early,
    // so control characters are refused along with path separators.
    if (filename.empty() || unicode::CountCodePoints(filename) > kMaxFilename || filename.find_first_of("/\\") != std::string_view::npos ||
        std::ranges::any_of(filename, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return fail(Coded("FEEDBACK_ATTACHMENT_INVALID"));
    // Refused before decoding: the padded Base64 length of the largest file.
    if (data.size() > (*limit + 2) / 3 * 4) return fail(Coded("FEEDBACK_ATTACHMENT_INVALID"));
    // The length check alone is not exact: the 13981016 characters it allows for an image can
    // decode to 10485762 bytes, two over the limit. The measured size decides, and it also refuses
    // an empty file.
    auto size = base64Size(data);
    if (!size || *size == 0 || *size > *limit) return fail(Coded("FEEDBACK_ATTACHMENT_INVALID"));

    // Up to 45 MiB: decoded while it is sent, never held.
    std::string boundary = RandomHex(60);
    // The same boundary must stand in the head, the tail and the Content-Type below. The tail's
    // extra "--" marks the end of the last part.
    const MultipartFile body("--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=" +
                                 quoted(filename) + "\r\nContent-Type: " + std::string(media_type) + "\r\n\r\n",
                             data, *size, "\r\n--" + boundary + "--\r\n");
    network::Request req;
    req.URL = std::string(base_url) + "/api/v1/public/feedback/attachments";
    // Borrows `body`, a local that stays alive until postPublic has returned; the Base64 text it
    // views must stay in place just as long.
    req.BodyAt = [&body](uint64_t offset, char* buf, std::size_t max) { return body.At(offset, buf, max); };
    // The length is set before anything is decoded for sending, so it has to match exactly what At
    // gives over all offsets.
    req.BodySize = body.size();
    auto url = postPublic(ctx, svc_.networkHTTPClient(kUploadLimit), std::move(req), "multipart/form-data; boundary=" + boundary,
                          "url", "FEEDBACK_ATTACHMENT");
    KYV_TRY(url);
    return FeedbackAttachmentResult{*url};
}

std::vector<platform::desktop::BoundMethod> FeedbackMethods(Feedback& f) {
    using platform::desktop::Form;
    using platform::desktop::Method;
    // The upload is bound through UploadFields, not FeedbackAttachmentUpload, so its text,
    // possibly tens of megabytes, is read in the call's arguments and not copied.
    return {
        Method("SubmitFeedback", [&f](const Form<FeedbackSubmission>& sub) { return f.SubmitFeedback(sub.value); }),
        Method("UploadFeedbackAttachment", [&f](const Form<UploadFields>& u) -> Result<FeedbackAttachmentResult> {
            // Repeats the address lookup of UploadFeedbackAttachment, which this path bypasses; a
            // change to one belongs in the other as well.
            auto base = account::EnvironmentBaseURL(release::Build().environment, "");
            KYV_TRY(base);
            return f.uploadFeedbackAttachment(Context::Background(), *base, u.value.filename, u.value.type, u.value.data);
        }),
    };
}

}  // namespace kyv::todo::pro::feedback
