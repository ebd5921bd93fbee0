import { useState } from "preact/hooks";
import { get, post } from "../lib/api";
import { navigate, useLocation } from "../lib/router";
import type { AppConfig } from "../lib/types";
import { t } from "../i18n";
import { Button, ErrorNotice, MsgNotice, Notice, TextInput, useAction } from "../components/ui";
import { AddCameraWizard } from "../components/wizard";
import { loadCameraLists, type CameraLists } from "../lib/cameras";
import { Logo } from "../components/logo";

const STEPS = ["hub", "cameras", "finish"] as const;
type Step = (typeof STEPS)[number];

export function OnboardingPage() {
  const { path } = useLocation();
  const step: Step = (STEPS as readonly string[]).includes(path.split("/")[2] ?? "") ? (path.split("/")[2] as Step) : "hub";
  const n = STEPS.indexOf(step) + 1;
  return (
    <div class="onboarding">
      <header class="onboarding-head">
        <Logo size={36} />
        <div>
          <h1>{t("onboarding.title")}</h1>
          <p class="muted">{t("onboarding.step", { n })}</p>
        </div>
      </header>
      <ol class="steps" aria-label={t("onboarding.step", { n })}>
        {STEPS.map((_, i) => (
          <li class={i + 1 < n ? "done" : i + 1 === n ? "current" : ""} aria-current={i + 1 === n ? "step" : undefined} />
        ))}
      </ol>
      <main class="card" id="main">
        {step === "hub" && <HubStep />}
        {step === "cameras" && <CamerasStep />}
        {step === "finish" && <FinishStep />}
      </main>
    </div>
  );
}

function HubStep() {
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await post("/hubs", { name: name.trim() });
      navigate("/onboarding/cameras");
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  };
  return (
    <form onSubmit={submit}>
      <h2>{t("onboarding.hub.title")}</h2>
      <p class="muted">{t("onboarding.hub.help")}</p>
      <ErrorNotice error={error} />
      <TextInput label={t("onboarding.hub.name")} value={name} onInput={setName} required />
      <Button type="submit" busy={busy} disabled={!name.trim()}>
        {t("common.next")}
      </Button>
    </form>
  );
}

function CamerasStep() {
  const [open, setOpen] = useState(false);
  const [lists, setLists] = useState<CameraLists | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [count, setCount] = useState(0);
  const openWizard = async () => {
    setError(null);
    try {
      setLists(await loadCameraLists());
      setOpen(true);
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div>
      <h2>{t("onboarding.cameras.title")}</h2>
      <p class="muted">{t("onboarding.cameras.help")}</p>
      <ErrorNotice error={error} />
      {count > 0 && <Notice kind="ok">{t("onboarding.cameras.added", { n: count })}</Notice>}
      <div class="actions">
        <Button variant="ghost" onClick={openWizard}>
          {t("cameras.add")}
        </Button>
        <Button onClick={() => navigate("/onboarding/finish")}>{t("common.next")}</Button>
      </div>
      {open && lists && (
        <AddCameraWizard
          devices={lists.devices}
          hubDeviceIds={new Set(lists.hubDevices.map((d) => d.id))}
          onClose={(added) => {
            setCount((c) => c + added);
            setOpen(false);
          }}
        />
      )}
    </div>
  );
}

function FinishStep() {
  const [waiting, setWaiting] = useState(false);
  const { busy, msg, run } = useAction();
  const finish = () =>
    run(async () => {
      const cfg = await get<AppConfig>("/config/");
      if (cfg?.isOnboardingCompleted) navigate("/cameras");
      else setWaiting(true);
    });
  return (
    <div>
      <h2>{t("onboarding.finish.title")}</h2>
      <p class="muted">{t("onboarding.finish.help")}</p>
      <MsgNotice msg={msg} />
      {waiting && <Notice>{t("onboarding.finish.waiting")}</Notice>}
      <Button busy={busy} onClick={finish}>
        {t("onboarding.finish.go")}
      </Button>
    </div>
  );
}
