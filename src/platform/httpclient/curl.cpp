/*
 * Runs one libcurl transfer to its end on the calling thread and turns its result code into an
 * error value. RunTransfer alternates curl_multi_perform, which moves the data, with a wait in
 * curl_multi_poll that a cancelled context can cut short. It returns the transfer's code as a
 * value, and TransferError maps a failing code to an error.
 */
#include "platform/httpclient/curl.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/httpclient/client.h"

namespace tamblo::platform::http::curl {

Status GlobalInit() {
  static std::once_flag once;
  // Kept for the whole process, so later calls report the first call's failure without another
  // attempt.
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return errors::Errorf("failed to initialise libcurl: {}", curl_easy_strerror(result));
  }
  return OkStatus();
}

Result<CURLcode> RunTransfer(CURLM* multi, CURL* easy, const Context& ctx) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return errors::New("failed to start the transfer");
  }
  ContextCallback wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  std::optional<Error> failure;
  std::optional<CURLcode> outcome;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = errors::New(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) outcome = msg->data.result;
    }
    // Tested before the context, so a transfer that finishes just as the context ends still
    // reports its own result.
    if (outcome || running == 0) break;
    if (ctx.Done()) {
      failure = ctx.Err().error();
      break;
    }
    // Waits at most 1000 ms. A wakeup sent before the poll begins makes it return at once, so a
    // cancellation right after the check above is not lost.
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      failure = errors::New(curl_multi_strerror(mc));
      break;
    }
  }
  wake.Reset();  // waits for a callback that is running, before the multi handle goes away
  curl_multi_remove_handle(multi, easy);
  if (failure) return *failure;
  return outcome.value_or(CURLE_RECV_ERROR);
}

Error TransferError(CURLcode code, const char* errbuf) {
  if (code == CURLE_OPERATION_TIMEDOUT) return ErrTimeout;
  return errors::WithCause(errbuf != nullptr && errbuf[0] != '\0'
                               ? std::string(errbuf)
                               : std::string(curl_easy_strerror(code)),
                           ErrNetwork);
}

}  // namespace tamblo::platform::http::curl
