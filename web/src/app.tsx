import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, get } from "./lib/api";
import { trackPageView } from "./lib/analytics";
import { linkTo, navigate, useLocation } from "./lib/router";
import { failedOutcome, isOnboardingMove, isOnboardingPath, retryDelayMs, routeOnMove, routeWithoutUser, type SettingsOutcome } from "./lib/routing";
import { PushSocket, socketURL, type PushRecord } from "./lib/socket";
import { clearSignIn, getUser } from "./lib/storage";
import { publishUpdateStatus } from "./lib/updates";
import type { AppConfig, UpdateInfo } from "./lib/types";
import { t, useLanguage } from "./i18n";
import { Button, Notice, Spinner } from "./components/ui";
import { Logo } from "./components/logo";
import { LoginPage } from "./pages/login";
import { OnboardingPage } from "./pages/onboarding";
import { CamerasPage } from "./pages/cameras";
import { CameraConfigurePage } from "./pages/configure";
import { RecordingsPage } from "./pages/recordings";
import { SettingsPage } from "./pages/settings";

async function readSettings(): Promise<SettingsOutcome> {
  try {
    const cfg = await get<AppConfig>("/config/");
    return { kind: "ok", onboardingCompleted: !!cfg?.isOnboardingCompleted };
  } catch (e) {
    if (!(e instanceof ApiError)) return failedOutcome(0);
    return e.status === 401 ? { kind: "unauthorized" } : failedOutcome(e.status, e.message);
  }
}

type Failed = Extract<SettingsOutcome, { kind: "failed" }>;

function handlePush(rec: PushRecord): void {
  switch (rec.action) {
    case "sync":
      window.location.reload();
      break;
    case "logout":
    case "deleteAccount":
      clearSignIn();
      window.location.assign("/login");
      break;
    case "updateStatus":
      if (rec.data && typeof rec.data === "object") publishUpdateStatus(rec.data as UpdateInfo);
      break;
  }
}

let onboardingKnownDone = false;

export function App() {
  useLanguage();
  const { path } = useLocation();
  const signedIn = getUser() !== null;
  // The path the routing rule has cleared; no protected page is drawn before it.
  const [settled, setSettledState] = useState<string | null>(null);
  // The last cleared path, null until the first one: the routing rule needs where a move starts.
  const lastSettled = useRef<string | null>(null);
  const setSettled = (p: string) => {
    lastSettled.current = p;
    setSettledState(p);
  };
  // The last settings read failed: what the page shows instead, and the reads so far. The read
  // is repeated on its own (retryDelayMs) and on the user's word, until it succeeds.
  const [failure, setFailure] = useState<Failed | null>(null);
  const failures = useRef(0);
  const [retry, setRetry] = useState(0);

  useEffect(() => {
    let live = true;
    const from = lastSettled.current;
    if (!signedIn) {
      const to = routeWithoutUser(path);
      if (to) navigate(to, true);
      else setSettled(path);
      return;
    }
    // Moving between onboarding pages is no entry to the app: the settings do not decide.
    if (isOnboardingMove(from, path)) {
      setSettled(path);
      return;
    }
    // Once the hub reported onboarding completed, moving between pages needs no new check.
    if (onboardingKnownDone) {
      const to = routeOnMove(from, path, { kind: "ok", onboardingCompleted: true });
      if (to) navigate(to, true);
      else setSettled(path);
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    readSettings().then((s) => {
      if (!live) return;
      if (s.kind === "failed") {
        setFailure(s);
        failures.current += 1;
        timer = setTimeout(() => setRetry((n) => n + 1), retryDelayMs(failures.current));
        return;
      }
      setFailure(null);
      failures.current = 0;
      if (s.kind === "unauthorized") clearSignIn();
      if (s.kind === "ok" && s.onboardingCompleted) onboardingKnownDone = true;
      const to = routeOnMove(from, path, s);
      if (to && to !== path) navigate(to, true);
      else setSettled(path);
    });
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [path, signedIn, retry]);

  useEffect(() => {
    if (settled) trackPageView(settled);
  }, [settled]);

  useEffect(() => {
    if (!signedIn) return;
    const ps = new PushSocket({
      url: socketURL(window.location),
      open: (u) => new WebSocket(u),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as number),
      onRecord: handlePush,
    });
    ps.start();
    return () => ps.stop();
  }, [signedIn]);

  if (settled !== path) {
    return failure ? <HubUnreachable failure={failure} onRetry={() => setRetry((n) => n + 1)} /> : <Spinner />;
  }
  if (path === "/login") return <LoginPage />;
  if (isOnboardingPath(path)) return <OnboardingPage />;
  let page: ComponentChildren;
  if (path === "/cameras/configure") page = <CameraConfigurePage />;
  else if (path === "/cameras") page = <CamerasPage />;
  else if (path === "/recordings") page = <RecordingsPage />;
  else if (path === "/settings") page = <SettingsPage />;
  else page = <CamerasPage />;
  return <Shell path={path}>{page}</Shell>;
}

// In place of any page while the hub's settings cannot be read; the application reads them
// again by itself, and the button does so at once.
function HubUnreachable(props: { failure: Failed; onRetry: () => void }) {
  return (
    <main id="main" class="unreachable">
      <div class="card stack">
        <Logo />
        <h1>{t(props.failure.unreachable ? "app.unreachable" : "app.unreadable")}</h1>
        <Notice kind="error">
          {props.failure.unreachable ? t("app.unreachableHelp") : t("common.error", { msg: props.failure.message ?? "" })}
        </Notice>
        <p class="muted" aria-live="polite">
          <span class="spinner" aria-hidden="true" /> {t("app.retrying")}
        </p>
        <div class="actions">
          <Button onClick={props.onRetry}>{t("common.retry")}</Button>
        </div>
      </div>
    </main>
  );
}

const NAV: { to: string; key: "nav.cameras" | "nav.recordings" | "nav.settings"; icon: string }[] = [
  { to: "/cameras", key: "nav.cameras", icon: "M4 7h11l3-2v10l-3-2H4z" },
  { to: "/recordings", key: "nav.recordings", icon: "M5 5h14v14H5zM10 9v6l5-3z" },
  { to: "/settings", key: "nav.settings", icon: "M12 8a4 4 0 100 8 4 4 0 000-8zM12 2v3M12 19v3M2 12h3M19 12h3" },
];

function Shell(props: { path: string; children: ComponentChildren }) {
  const signOut = () => {
    clearSignIn();
    window.location.assign("/login");
  };
  return (
    <div class="shell">
      <a class="skip" href="#main">
        {t("common.skipToContent")}
      </a>
      <header class="topbar">
        <a class="brand" {...linkTo("/cameras")}>
          <Logo />
          <span>{t("app.name")}</span>
        </a>
        <nav class="nav" aria-label={t("nav.main")}>
          {NAV.map((n) => {
            const active = props.path === n.to || props.path.startsWith(n.to + "/");
            return (
              <a class={`nav-link ${active ? "active" : ""}`} aria-current={active ? "page" : undefined} {...linkTo(n.to)}>
                <svg viewBox="0 0 24 24" aria-hidden="true" class="nav-icon">
                  <path d={n.icon} />
                </svg>
                <span>{t(n.key)}</span>
              </a>
            );
          })}
        </nav>
        <button type="button" class="btn btn-ghost signout" onClick={signOut}>
          {t("nav.signOut")}
        </button>
      </header>
      <main id="main" class="main" tabIndex={-1}>
        {props.children}
      </main>
    </div>
  );
}
