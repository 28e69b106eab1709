// SPDX-License-Identifier: Apache-2.0
// The pass library: the whole pass, loaded by the module into the host only where the pass
// service is absent (not installed, a chroot), so that the module itself needs none of the
// libraries a pass does. Its log channels are its own copies, pointed at the module's
// callbacks for the length of one call.
#include <string_view>

#include "pam-tovra/outcome.hpp"
#include "pam-tovra/pass_home.hpp"
#include "pam-tovra/syslog.hpp"

namespace tovra {
namespace {

class CallbackSinks final : public OutcomeSink, public RecordSink {
 public:
  CallbackSinks(tovra_record_fn record, tovra_outcome_fn outcome, void* context)
      : record_(record), outcome_(outcome), context_(context) {}
  void Write(Tone tone, std::string_view line) noexcept override {
    outcome_(context_, tone == Tone::Info ? 0 : 1, line.data(), line.size());
  }
  void Record(Severity severity, std::string_view message) noexcept override {
    record_(context_, static_cast<int>(severity), message.data(), message.size());
  }

 private:
  tovra_record_fn record_;
  tovra_outcome_fn outcome_;
  void* context_;
};

}  // namespace
}  // namespace tovra

extern "C" __attribute__((visibility("default"))) int tovra_pass_in_process(const char* user, const char* password,
                                                                            int debug, int waitSeconds,
                                                                            tovra::tovra_record_fn record,
                                                                            tovra::tovra_outcome_fn outcome,
                                                                            void* context) {
  try {
    tovra::CallbackSinks sinks(record, outcome, context);
    const tovra::ScopedPassOutput output(&sinks, debug != 0);
    const tovra::ScopedRecordSink records(&sinks);
    return tovra::RunRequestedPass(user, password, std::chrono::seconds(waitSeconds)) == tovra::AuthSuccess;
  } catch (...) {
    return 0;
  }
}
