#pragma once
// Feedback from the page: attachments go to the public attachment endpoint one at a time, then the
// submission goes to the public feedback endpoint, or, signed in, becomes a support ticket of the
// account. Nothing is stored and nothing is retried.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/binding.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::feedback {

// The submission, its ticket, and an attachment upload with its address.
struct FeedbackSubmission {
    std::string Category, Message, Contact;
    std::vector<std::string> Attachments;
    static Result<FeedbackSubmission> FromJson(const Json& j);
};
struct FeedbackResult {
    std::string TicketID;
    Json ToJson() const { return Json{{"ticketId", TicketID}}; }
};
struct FeedbackAttachmentUpload {
    std::string Filename, ContentType, Data;  // Data: standard padded Base64
    static Result<FeedbackAttachmentUpload> FromJson(const Json& j);
};
struct FeedbackAttachmentResult {
    std::string URL;
    Json ToJson() const { return Json{{"url", URL}}; }
};
// The largest decoded size of an attachment of that media type (exact match); nullopt refuses it.
std::optional<std::size_t> feedbackAttachmentLimit(std::string_view media_type);
// A bare e-mail address written exactly as it parses: a dot-atom, "@", and a dot-atom or an IP
// address in brackets; no display name, angle brackets, quotes, comments or spaces.
bool feedbackBareEmail(std::string_view contact);

class Feedback {
public:
    // Requests go through the service's shared transport; the service outlives the subsystem.
    explicit Feedback(const Facilities& f);

    // To the public endpoints of the build environment's default address; signed in, the
    // submission becomes a support ticket of the account.
    Result<FeedbackResult> SubmitFeedback(const FeedbackSubmission& f);
    Result<FeedbackAttachmentResult> UploadFeedbackAttachment(const FeedbackAttachmentUpload& u);
    Result<FeedbackResult> submitFeedback(const Context& ctx, std::string_view base_url, FeedbackSubmission f);
    Result<FeedbackAttachmentResult> uploadFeedbackAttachment(const Context& ctx, std::string_view base_url,
                                                              std::string_view filename, std::string_view media_type,
                                                              std::string_view data);

private:
    service::ProService& svc_;
    std::shared_ptr<account::Manager> accounts_;
};

// The feedback methods of the page; `f` must outlive them.
std::vector<platform::desktop::BoundMethod> FeedbackMethods(Feedback& f);

}  // namespace kyv::todo::pro::feedback
