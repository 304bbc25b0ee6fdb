#include "backend/backend.h"

#include "platform/loader.h"

namespace mirlts::net {

std::string Backend::refusal(std::string_view op) const {
    return "'" + std::string(op) + "' is not offered by the " + name() +
           " backend: its traffic, processes and clock are the host's own";
}

Result<Ok> Backend::process_add(uint64_t, std::optional<std::string>, const std::string&) {
    return Result<Ok>::failure(refusal("process_add"));
}
Result<FlowOpened> Backend::flow_open(const FlowOpenRequest&) { return Result<FlowOpened>::failure(refusal("flow_open")); }
Result<Ok> Backend::flow_close(uint64_t) { return Result<Ok>::failure(refusal("flow_close")); }
Result<SendResult> Backend::send(const SendRequest&) { return Result<SendResult>::failure(refusal("send")); }
Result<RecvResult> Backend::recv(const RecvRequest&) { return Result<RecvResult>::failure(refusal("recv")); }
Result<int64_t> Backend::advance(uint64_t) { return Result<int64_t>::failure(refusal("advance")); }

int64_t Backend::time() const { return platform::testing::Now(); }

}  // namespace mirlts::net
