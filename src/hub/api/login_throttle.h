// LoginThrottle: the limit on password guesses per request source, shared by the routes that
// check a password (login, CLI token creation, password change).
//
//   LoginThrottle::Attempt attempt = throttle.Begin(SourceIP(req.remote_address()));
//   if (!attempt.admitted()) return Refuse(resp, attempt.retry_after());   // 429
//   if (!service.Check(password)) { attempt.Failed(); return Refuse401(resp); }
//   attempt.Succeeded();
//
// Rules (the default Limits):
//   - the first 5 consecutive failures of a source are answered as usual; the 5th locks the
//     source out for 30 s, and every further failure after a lockout doubles the lockout, up to
//     15 minutes. An attempt during a lockout is refused before any password is checked;
//   - attempts still running count against the failures a source has left, so that guesses sent
//     at once cannot outrun the count: a source with k failures has at most 5 - k attempts
//     running (one once it was locked out), and a further one is refused for a second;
//   - a success forgets the source; so do 15 minutes in which it could try and did not fail
//     (counted from its last failure, or from the end of its lockout);
//   - at most 4096 sources are held; a new one makes room by dropping the one whose last failure
//     (or first attempt) lies furthest back.
// An attempt ended neither way (a malformed request) counts for nothing.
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

class LoginThrottle {
 public:
  struct Limits {
    int free_failures = 5;
    Duration first_lockout = std::chrono::seconds(30);
    Duration max_lockout = std::chrono::minutes(15);
    Duration forget_after = std::chrono::minutes(15);
    size_t max_sources = 4096;
    // How long an attempt refused because of attempts still running is asked to wait.
    Duration busy_retry = std::chrono::seconds(1);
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

    // The password was wrong: counts as a failure of the source. Returns the lockout this
    // failure starts, or zero.
    Duration Failed();
    // The password was right: forgets the source.
    void Succeeded();

   private:
    friend class LoginThrottle;
    explicit Attempt(Duration retry_after) : retry_after_(retry_after) {}
    Attempt(LoginThrottle* throttle, std::string source)
        : admitted_(true), throttle_(throttle), source_(std::move(source)) {}

    bool admitted_ = false;
    LoginThrottle* throttle_ = nullptr;  // null when refused, and once ended
    std::string source_;
    Duration retry_after_{0};
  };

  // With the default Limits; clock must outlive the throttle.
  explicit LoginThrottle(const Clock& clock);
  LoginThrottle(const Clock& clock, Limits limits);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Starts an attempt of source, admitted or refused by the rules above.
  Attempt Begin(const std::string& source) EXCLUDES(mu_);

  // The number of sources held now.
  size_t size() const EXCLUDES(mu_);

 private:
  struct Record {
    int failures = 0;     // consecutive, since the last success
    int running = 0;      // attempts admitted and not yet ended
    Duration lockout{0};  // the latest lockout's length
    Time locked_until{};
    Time touched{};                          // first attempt or latest failure; the order of order_
    std::list<std::string>::iterator place;  // in order_
  };
  using Records = std::unordered_map<std::string, Record>;

  Duration Fail(const std::string& source) EXCLUDES(mu_);
  void Succeed(const std::string& source) EXCLUDES(mu_);
  // An attempt ended without an outcome.
  void Release(const std::string& source) EXCLUDES(mu_);

  // The record of source, or end() when there is none (an idle one is forgotten first).
  Records::iterator Find(const std::string& source, Time now) REQUIRES(mu_);
  // The record of source, made (dropping the oldest when full) when there is none.
  Record& Held(const std::string& source, Time now) REQUIRES(mu_);
  // True when record has been free to try for forget_after without failing.
  bool Idle(const Record& record, Time now) const;
  void Touch(Record& record, Time now) REQUIRES(mu_);
  void Forget(Records::iterator it) REQUIRES(mu_);
  // Forgets idle records from the front of order_, up to the first that is not.
  void ForgetIdle(Time now) REQUIRES(mu_);

  const Clock& clock_;
  const Limits limits_;
  mutable Mutex mu_;
  Records records_ GUARDED_BY(mu_);
  // The keys of records_, least recently touched first: the order in which they are dropped
  // when full. Idle records are forgotten from its front, and when their source comes back.
  std::list<std::string> order_ GUARDED_BY(mu_);
};

}  // namespace tamblo::api
