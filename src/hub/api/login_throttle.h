// LoginThrottle: the limits on password guesses, shared by the routes that check a password
// (login, CLI token creation, password change). Guesses are counted per request source (the
// client's IP address) and per account (the e-mail typed, without surrounding blanks and in
// lower case), and all password checks together are bounded per second.
//
//   LoginThrottle::Attempt attempt = throttle.Begin(SourceIP(req.remote_address()), email);
//   if (!attempt.admitted()) return Refuse(resp, attempt.retry_after());   // 429
//   if (!service.Check(password)) { attempt.Failed(); return Refuse401(resp); }
//   attempt.Succeeded();
//
// Rules (the default Limits):
//   - a source: the first 5 consecutive failures are answered as usual; the 5th locks the
//     source out for 30 s, and every further failure after a lockout doubles the lockout, up to
//     15 minutes. An attempt during a lockout is refused before any password is checked;
//   - attempts still running count against the failures a source has left, so that guesses sent
//     at once cannot outrun the count: a source with k failures has at most 5 - k attempts
//     running (one once it was locked out), and a further one is refused for a second;
//   - an account: the failures on it from every source are counted as well; from the 10th on
//     the account is backed off in the same way (30 s, doubling up to 15 minutes). The back-off
//     refuses only sources that have failed themselves and have not signed in lately, so that
//     guesses spread over many addresses cost each of them its further guesses, while the
//     user's own device (a source that never failed, or signed in within the last 7 days)
//     still signs in;
//   - from sources that have not signed in lately, password checks are admitted at 20 a second
//     at most, after a burst of up to 40 (a bcrypt check takes most of 0.1 s of one core); a
//     check beyond is refused for a second;
//   - a success forgets the source and the account's failures, and remembers the source as
//     one that signed in (at most 64 such sources, the oldest dropped first); 15 minutes in
//     which a source or an account could try and did not fail (counted from its last failure,
//     or from the end of its lockout) forget it too;
//   - at most 4096 sources and 1024 accounts are held. A new one makes room by dropping the
//     record touched longest ago among those not locked out; a record is never dropped during
//     its lockout. When every record is locked out, a new source is refused until the first
//     lockout ends (a source that signed in lately is admitted all the same), and the failures
//     of a new account go uncounted by account (they still count for their source).
// An attempt ended neither way (a malformed request, a failure of the cloud) counts for
// nothing.
//
// Times come from the clock given; the class is safe to use from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"

namespace tamblo::api {

// The IP address of a remote address "ip:port" or "[ipv6]:port", without port or brackets;
// text without a port is returned as it is.
std::string SourceIP(std::string_view remote_address);

// The account key of a typed e-mail: without leading and trailing blanks, ASCII letters in
// lower case.
std::string AccountKey(std::string_view email);

class LoginThrottle {
 public:
  struct Limits {
    int free_failures = 5;
    Duration first_lockout = std::chrono::seconds(30);
    Duration max_lockout = std::chrono::minutes(15);
    Duration forget_after = std::chrono::minutes(15);
    size_t max_sources = 4096;
    // How long an attempt refused because of attempts still running, or because of the
    // bound on checks per second, is asked to wait.
    Duration busy_retry = std::chrono::seconds(1);
    // The failures an account takes from all sources before it is backed off.
    int free_account_failures = 10;
    size_t max_accounts = 1024;
    // Password checks admitted per second from sources that did not sign in lately, and at
    // once after a pause; checks_per_second 0: no bound.
    int checks_per_second = 20;
    int check_burst = 40;
    // How long a source that signed in is remembered as such, and how many are.
    Duration remember_success = std::chrono::hours(24 * 7);
    size_t max_signed_in = 64;
  };

  // One password check of a source, from Begin until Failed, Succeeded or its destruction.
  // Moves, never copies; must not outlive its throttle.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    ~Attempt();

    // True when the password may be checked.
    bool admitted() const { return admitted_; }
    // How long a refused source should wait before its next attempt (more than zero); zero
    // when admitted.
    Duration retry_after() const { return retry_after_; }

    // The password was wrong: counts as a failure of the source and of the account. Returns
    // the lockout this failure starts for the source, or zero.
    Duration Failed();
    // The password was right: forgets the source's and the account's failures.
    void Succeeded();

   private:
    friend class LoginThrottle;
    explicit Attempt(Duration retry_after) : retry_after_(retry_after) {}
    Attempt(LoginThrottle* throttle, std::string source, std::string account)
        : admitted_(true),
          throttle_(throttle),
          source_(std::move(source)),
          account_(std::move(account)) {}

    bool admitted_ = false;
    LoginThrottle* throttle_ = nullptr;  // null when refused, and once ended
    std::string source_;
    std::string account_;  // AccountKey; empty: the attempt names no account
    Duration retry_after_{0};
  };

  // With the default Limits; clock must outlive the throttle.
  explicit LoginThrottle(const Clock& clock);
  LoginThrottle(const Clock& clock, Limits limits);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Starts an attempt of source on the account of email (none when empty, as for a password
  // change), admitted or refused by the rules above.
  Attempt Begin(const std::string& source, std::string_view email = {}) EXCLUDES(mu_);

  // The number of sources held now.
  size_t size() const EXCLUDES(mu_);

 private:
  struct Record {
    int failures = 0;     // consecutive, since the last success
    int running = 0;      // attempts admitted and not yet ended (sources only)
    Duration lockout{0};  // the latest lockout's length
    Time locked_until{};
    Time touched{};                          // first attempt or latest failure; the order of order
    std::list<std::string>::iterator place;  // in order
  };

  // Records of one kind (sources or accounts), bounded, with the order in which they are
  // dropped. Guarded by the throttle's mutex.
  struct Ledger {
    std::unordered_map<std::string, Record> records;
    // The keys of records, least recently touched first: idle records are forgotten from its
    // front, and room is made by dropping the first that is not locked out.
    std::list<std::string> order;
    // While the ledger is full and unchanged: the time before which no record can be dropped
    // (every one is locked out until then at least).
    Time no_room_until{};
  };

  Duration Fail(const std::string& source, const std::string& account) EXCLUDES(mu_);
  void Succeed(const std::string& source, const std::string& account) EXCLUDES(mu_);
  // An attempt ended without an outcome.
  void Release(const std::string& source) EXCLUDES(mu_);

  // Counts one failure on record; returns the lockout it starts, or zero.
  Duration CountFailure(Record& record, int free_failures, Time now) const;
  // True when the bound on checks per second admits one more now (and takes it).
  bool TakeCheck(Time now) REQUIRES(mu_);
  // True when source signed in within remember_success.
  bool SignedInLately(const std::string& source, Time now) const REQUIRES(mu_);
  void RememberSignedIn(const std::string& source, Time now) REQUIRES(mu_);

  // The record of key, or nullptr (an idle one is forgotten first).
  Record* Find(Ledger& ledger, const std::string& key, Time now) REQUIRES(mu_);
  // The record of key, made when there is none; nullptr when the ledger is full of records
  // still locked out.
  Record* Held(Ledger& ledger, size_t max, const std::string& key, Time now) REQUIRES(mu_);
  // When the earliest lockout of a full ledger ends (its no_room_until).
  Time RoomAt(const Ledger& ledger) const;
  // True when record has been free to try for forget_after without failing.
  bool Idle(const Record& record, Time now) const;
  void Touch(Ledger& ledger, Record& record, Time now) REQUIRES(mu_);
  void Forget(Ledger& ledger, const std::string& key) REQUIRES(mu_);
  // Forgets idle records from the front of the ledger's order, up to the first that is not.
  void ForgetIdle(Ledger& ledger, Time now) REQUIRES(mu_);

  const Clock& clock_;
  const Limits limits_;
  mutable Mutex mu_;
  Ledger sources_ GUARDED_BY(mu_);
  Ledger accounts_ GUARDED_BY(mu_);
  // Sources that signed in, with when they last did.
  std::unordered_map<std::string, Time> signed_in_ GUARDED_BY(mu_);
  // The bound on checks per second: the checks that may start now, refilled with time.
  double check_tokens_ GUARDED_BY(mu_) = 0;
  Time tokens_at_ GUARDED_BY(mu_){};
};

}  // namespace tamblo::api
