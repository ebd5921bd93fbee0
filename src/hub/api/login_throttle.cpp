/*
 * Limits sign-in attempts by source address, by account and by a token bucket shared between
 * sources. Begin returns an Attempt that is either refused with a time to wait or admitted, and an
 * admitted one is settled once, by Failed, Succeeded or its destructor. Failures lead to growing
 * lockouts kept in two ledgers, each a map of records plus a list ordered by last touch. One mutex
 * guards this state, and since an Attempt calls back into its throttle, the throttle must outlive
 * it.
 */
#include "hub/api/login_throttle.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace tamblo::api {

// Drops the port and the brackets: "[a:b]:1" gives "a:b" and "h:1" gives "h". Text with an
// unclosed bracket comes back whole.
std::string SourceIP(std::string_view remote_address) {
  if (remote_address.starts_with('[')) {
    size_t close = remote_address.find(']');
    if (close != std::string_view::npos) return std::string(remote_address.substr(1, close - 1));
    return std::string(remote_address);
  }
  size_t colon = remote_address.find(':');
  // More than one colon without brackets: an IPv6 address without a port.
  if (colon == std::string_view::npos || remote_address.find(':', colon + 1) != std::string::npos) {
    return std::string(remote_address);
  }
  return std::string(remote_address.substr(0, colon));
}

// Makes spellings of one address share a record: " Joe " and "joe" give the same key. Blank input
// gives "", which the callers treat as no account.
std::string AccountKey(std::string_view email) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = email.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  email = email.substr(first, email.find_last_not_of(kBlanks) - first + 1);
  return text::ToLower(email);
}

// ---- Attempt ----

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : admitted_(other.admitted_),
      throttle_(std::exchange(other.throttle_, nullptr)),
      source_(std::move(other.source_)),
      account_(std::move(other.account_)),
      retry_after_(other.retry_after_) {}

// An attempt dropped without a result, for instance by an early return, gives back its running
// slot and counts as no failure.
LoginThrottle::Attempt::~Attempt() {
  if (throttle_ != nullptr) throttle_->Release(source_);
}

// Clearing throttle_ first makes a second call return zero and keeps the destructor from releasing
// the slot again.
Duration LoginThrottle::Attempt::Failed() {
  if (throttle_ == nullptr) return Duration::zero();
  return std::exchange(throttle_, nullptr)->Fail(source_, account_);
}

void LoginThrottle::Attempt::Succeeded() {
  if (throttle_ != nullptr) std::exchange(throttle_, nullptr)->Succeed(source_, account_);
}

// ---- LoginThrottle ----

LoginThrottle::LoginThrottle(const Clock& clock) : LoginThrottle(clock, Limits()) {}

LoginThrottle::LoginThrottle(const Clock& clock, Limits limits)
    : clock_(clock), limits_(std::move(limits)) {
  MutexLock lock(mu_);
  check_tokens_ = limits_.check_burst;
  tokens_at_ = clock_.Now();
}

LoginThrottle::Attempt LoginThrottle::Begin(const std::string& source, std::string_view email) {
  std::string account = AccountKey(email);
  MutexLock lock(mu_);
  const Time now = clock_.Now();
  ForgetIdle(sources_, now);
  ForgetIdle(accounts_, now);
  // A recent sign-in spares the source the account's lockout, a full ledger and the token bucket,
  // but not its own lockout or the limit on running attempts.
  const bool signed_in = SignedInLately(source, now);
  const Record* own = Find(sources_, source, now);
  if (own != nullptr) {
    if (now < own->locked_until) return Attempt(own->locked_until - now);
    // Attempts running at once may not outnumber the failures left before a lockout. With 5 free
    // failures and 3 used, 2 may run; once they are used up, one at a time.
    const int left = std::max(limits_.free_failures - own->failures, 1);
    if (own->running >= left) return Attempt(limits_.busy_retry);
  }
  // The account's back-off holds back only sources that have failed themselves: another
  // source's guesses cost nothing to a device that never failed, or signed in lately.
  if (!account.empty() && !signed_in && own != nullptr && own->failures > 0) {
    if (const Record* acc = Find(accounts_, account, now);
        acc != nullptr && now < acc->locked_until) {
      return Attempt(acc->locked_until - now);
    }
  }
  Record* held = Held(sources_, limits_.max_sources, source, now);
  // Held returns null only while all records are locked out, and then no_room_until lies after
  // now, so the wait is positive.
  if (held == nullptr && !signed_in) return Attempt(RoomAt(sources_) - now);
  if (!signed_in && !TakeCheck(now)) {
    // Held may have just created this record. Dropping it while empty keeps refused sources from
    // filling the ledger.
    if (held != nullptr && held->failures == 0 && held->running == 0) Forget(sources_, source);
    return Attempt(limits_.busy_retry);
  }
  if (held != nullptr) ++held->running;
  return Attempt(this, source, std::move(account));
}

size_t LoginThrottle::size() const {
  MutexLock lock(mu_);
  return sources_.records.size();
}

// Say 3 failures are free, the first lockout is 10 s and the longest 30 s: failures 1 and 2 cost
// nothing, then come 10, 20 and 30 s, the last cut from 40.
Duration LoginThrottle::CountFailure(Record& r, int free_failures, Time now) const {
  ++r.failures;
  if (r.failures < free_failures) return Duration::zero();
  r.lockout = r.failures == free_failures ? limits_.first_lockout
                                          : std::min(2 * r.lockout, limits_.max_lockout);
  r.locked_until = now + r.lockout;
  return r.lockout;
}

Duration LoginThrottle::Fail(const std::string& source, const std::string& account) {
  MutexLock lock(mu_);
  const Time now = clock_.Now();
  if (!account.empty()) {
    if (Record* acc = Held(accounts_, limits_.max_accounts, account, now); acc != nullptr) {
      // The account's lockout is not returned; it takes effect in a later Begin.
      CountFailure(*acc, limits_.free_account_failures, now);
      Touch(accounts_, *acc, now);
    }
  }
  // The record may have been dropped while the attempt ran; the failure then starts a new one
  // (when there is room for it).
  Record* r = Held(sources_, limits_.max_sources, source, now);
  if (r == nullptr) return Duration::zero();
  // A record made anew has no running attempts, so the count is kept from going below zero.
  r->running = std::max(r->running - 1, 0);
  const Duration lockout = CountFailure(*r, limits_.free_failures, now);
  Touch(sources_, *r, now);
  return lockout;
}

void LoginThrottle::Succeed(const std::string& source, const std::string& account) {
  MutexLock lock(mu_);
  // Other attempts from this source may still be running; Release and Fail both cope with the
  // missing record.
  Forget(sources_, source);
  if (!account.empty()) Forget(accounts_, account);
  RememberSignedIn(source, clock_.Now());
}

void LoginThrottle::Release(const std::string& source) {
  MutexLock lock(mu_);
  // Find, unlike Held, creates nothing, so releasing a forgotten source leaves no trace.
  Record* r = Find(sources_, source, clock_.Now());
  if (r == nullptr) return;
  r->running = std::max(r->running - 1, 0);
  if (r->running == 0 && r->failures == 0) Forget(sources_, source);
}

bool LoginThrottle::TakeCheck(Time now) {
  const int rate = limits_.checks_per_second;
  if (rate <= 0) return true;
  // Refills by elapsed time: at 4 checks a second, 250 ms adds one token. A clock that steps back
  // adds nothing.
  if (now > tokens_at_) {
    const double seconds = std::chrono::duration<double>(now - tokens_at_).count();
    // The cap is at least 1, since a lower one would never let a whole token build up.
    check_tokens_ =
        std::min<double>(std::max(limits_.check_burst, 1), check_tokens_ + seconds * rate);
    tokens_at_ = now;
  }
  if (check_tokens_ < 1) return false;
  check_tokens_ -= 1;
  return true;
}

bool LoginThrottle::SignedInLately(const std::string& source, Time now) const {
  auto it = signed_in_.find(source);
  return it != signed_in_.end() && now - it->second < limits_.remember_success;
}

void LoginThrottle::RememberSignedIn(const std::string& source, Time now) {
  // Also keeps the eviction below from running on an empty map, where there is no oldest entry to
  // erase.
  if (limits_.max_signed_in == 0) return;
  if (!signed_in_.contains(source) && signed_in_.size() >= limits_.max_signed_in) {
    auto oldest =
        std::min_element(signed_in_.begin(), signed_in_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    signed_in_.erase(oldest);
  }
  signed_in_[source] = now;
}

// Forgets an idle record instead of returning it, so callers start afresh. The pointer is good
// until the record is forgotten.
LoginThrottle::Record* LoginThrottle::Find(Ledger& ledger, const std::string& key, Time now) {
  auto it = ledger.records.find(key);
  if (it == ledger.records.end()) return nullptr;
  if (!Idle(it->second, now)) return &it->second;
  Forget(ledger, key);
  return nullptr;
}

LoginThrottle::Record* LoginThrottle::Held(Ledger& ledger, size_t max, const std::string& key,
                                           Time now) {
  if (Record* found = Find(ledger, key, now); found != nullptr) return found;
  ForgetIdle(ledger, now);
  max = std::max<size_t>(max, 1);
  if (ledger.records.size() >= max) {
    // Skips the scan until the earliest lockout ends; Forget resets this time when room appears
    // sooner.
    if (now < ledger.no_room_until) return nullptr;
    // Drop the record touched longest ago that is not locked out; never one during its
    // lockout, however many sources come and go.
    Time earliest = Time::max();
    auto victim = ledger.order.end();
    for (auto it = ledger.order.begin(); it != ledger.order.end(); ++it) {
      const Time until = ledger.records.at(*it).locked_until;
      if (until <= now) {
        victim = it;
        break;
      }
      earliest = std::min(earliest, until);
    }
    if (victim == ledger.order.end()) {
      ledger.no_room_until = earliest;
      return nullptr;
    }
    // Passes a copy, because Forget erases the list node that holds the key.
    Forget(ledger, std::string(*victim));
  }
  ledger.no_room_until = Time{};
  Record& r = ledger.records[key];
  r.place = ledger.order.insert(ledger.order.end(), key);
  r.touched = now;
  return &r;
}

Time LoginThrottle::RoomAt(const Ledger& ledger) const { return ledger.no_room_until; }

// Counts from the later of last touch and lockout end: touched at 0 s, locked until 60 s and kept
// for 100 s, a record is idle from 160 s.
bool LoginThrottle::Idle(const Record& record, Time now) const {
  return now - std::max(record.touched, record.locked_until) >= limits_.forget_after;
}

void LoginThrottle::Touch(Ledger& ledger, Record& record, Time now) {
  record.touched = now;
  // Splicing moves the node without invalidating place, so the list stays ordered from oldest
  // touch to newest.
  ledger.order.splice(ledger.order.end(), ledger.order, record.place);
}

void LoginThrottle::Forget(Ledger& ledger, const std::string& key) {
  auto it = ledger.records.find(key);
  if (it == ledger.records.end()) return;
  // The list node goes first, because its position is stored in the record erased next.
  ledger.order.erase(it->second.place);
  ledger.records.erase(it);
  ledger.no_room_until = Time{};
}

void LoginThrottle::ForgetIdle(Ledger& ledger, Time now) {
  while (!ledger.order.empty()) {
    const std::string& front = ledger.order.front();
    // Stops at the first record still in use. An idle one behind a locked-out one stays until Find
    // meets it or the front clears.
    if (!Idle(ledger.records.at(front), now)) return;
    Forget(ledger, std::string(front));
  }
}

}  // namespace tamblo::api
