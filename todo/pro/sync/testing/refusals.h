#pragma once
// Whether a push the fake sync service refused as stale sent what the service then held: a
// deletion where it held one, or the same record by its snapshot with each picture named by its
// object (every device names a picture its own way). Such a refusal leaves its device nothing to
// keep as a conflict.
#include <string>

#include "testing/fake_sync.h"
#include "todo/pro/sync/engine.h"
#include "todo/pro/sync/keys.h"

namespace kyv::todo::pro::sync::testing {

inline bool SentWhatWasHeld(const DEK& key, const kyv::testing::FakeSync::Refusal& r) {
    if (r.op == "delete" || r.held.deleted) return r.op == "delete" && r.held.deleted;
    if (r.held.seq == 0) return false;
    auto content = [&](const std::string& sealed) -> std::string {
        auto plain = DecryptRow(key, sealed);
        if (!plain) return "";
        auto row = RemoteRow::Parse(*plain);
        if (!row) return "";
        auto object = [&](std::string& name) {
            for (const auto& ref : row->Attachments)
                if (ref.Filename == name) name = ref.SHA256;
        };
        for (auto& name : row->Images) object(name);
        for (auto& m : row->Materials)
            if (m.Images)
                for (auto& name : *m.Images) object(name);
        for (auto& ref : row->Attachments) ref.Filename = ref.SHA256;
        return taskSnapshot(row->Attachments, localFromRemote(*row));
    };
    const std::string sent = content(r.content);
    return !sent.empty() && sent == content(r.held.content);
}

}  // namespace kyv::todo::pro::sync::testing
