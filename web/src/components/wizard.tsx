import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, post, put } from "../lib/api";
import { track } from "../lib/analytics";
import { discover } from "../lib/discovery";
import type { DiscoveredCamera, Device } from "../lib/types";
import { t } from "../i18n";
import { Button, Dialog, MsgNotice, Notice, Select, TextInput, useAction } from "./ui";

type Step = "choose" | "search" | "manual" | "existing";

// The body of an ONVIF add, for a camera found on the network or entered by hand.
export function onvifAddBody(cam: DiscoveredCamera, username: string, password: string) {
  return {
    name: cam.name || cam.hostname,
    hostname: cam.hostname,
    port: String(cam.port || "80"),
    urn: cam.urn ?? "",
    mac: cam.mac ?? "",
    serialNumber: "",
    username,
    password,
    path: cam.path ?? "",
  };
}

// The host and, when the text names one, the port of a "host", "host:port" or
// "http://host:port/..." address.
export function parseHostPort(text: string): { host: string; port: string } {
  const bare = text.trim().replace(/^https?:\/\//i, "");
  try {
    const u = new URL("http://" + bare);
    return { host: u.hostname, port: u.port };
  } catch {
    return { host: bare.replace(/[/?#].*$/, ""), port: "" };
  }
}

// The body of a hand-entered camera: a stream address becomes a "stream" device, anything
// else an ONVIF camera at that host, on the port the address names, else the port field's.
export function manualDeviceBody(f: { name: string; address: string; port: string; username: string; password: string }) {
  const address = f.address.trim();
  if (/^rtsps?:\/\//i.test(address) || /^https?:\/\/.+\/.+/i.test(address)) {
    return { kind: "stream" as const, body: { name: f.name || address, url: address, deviceType: "stream", username: f.username || undefined, password: f.password || undefined } };
  }
  const { host, port } = parseHostPort(address);
  const cam: DiscoveredCamera = { hostname: host, port: port || f.port.trim(), urn: "", name: f.name || host };
  return { kind: "onvif" as const, body: onvifAddBody(cam, f.username, f.password) };
}

export function AddCameraWizard(props: { devices: Device[]; hubDeviceIds: Set<string>; onClose: (added: number) => void }) {
  const [step, setStepRaw] = useState<Step>("choose");
  const added = useRef(0);
  const setStep = (s: Step) => {
    setStepRaw(s);
    track("add_camera_wizard_step", { step: s });
  };
  useEffect(() => track("add_camera_wizard_opened"), []);
  const close = () => {
    track("add_camera_wizard_closed", { step, completed: added.current > 0 });
    props.onClose(added.current);
  };
  const onAdded = () => {
    added.current += 1;
  };
  return (
    <Dialog title={t("wizard.title")} onClose={close}>
      {step === "choose" && (
        <div class="choices">
          <p>{t("wizard.choose")}</p>
          {(
            [
              ["search", "wizard.search", "wizard.searchHelp"],
              ["manual", "wizard.manual", "wizard.manualHelp"],
              ["existing", "wizard.existing", "wizard.existingHelp"],
            ] as const
          ).map(([s, title, help]) => (
            <button type="button" class="choice" onClick={() => setStep(s)}>
              <strong>{t(title)}</strong>
              <span>{t(help)}</span>
            </button>
          ))}
        </div>
      )}
      {step === "search" && <SearchStep devices={props.devices} onAdded={onAdded} />}
      {step === "manual" && <ManualStep onAdded={onAdded} />}
      {step === "existing" && <ExistingStep devices={props.devices.filter((d) => !props.hubDeviceIds.has(d.id))} onAdded={onAdded} />}
      {step !== "choose" && (
        <div class="dialog-foot">
          <Button variant="ghost" onClick={() => setStep("choose")}>
            {t("common.back")}
          </Button>
          <Button onClick={close}>{t("common.close")}</Button>
        </div>
      )}
    </Dialog>
  );
}

function addError(e: unknown): string {
  if (e instanceof ApiError && e.code === "device_auth_required") return t("wizard.authRequired");
  return t("common.error", { msg: (e as Error).message });
}

function SearchStep(props: { devices: Device[]; onAdded: () => void }) {
  const [found, setFound] = useState<{ cam: DiscoveredCamera; existing: boolean }[]>([]);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const [chosen, setChosen] = useState<DiscoveredCamera | null>(null);
  const [done, setDone] = useState<Set<string>>(new Set());
  const search = useRef<AbortController | null>(null);

  // A new search stops the one before it; closing the step stops the running one.
  const run = () => {
    search.current?.abort();
    const ctl = new AbortController();
    search.current = ctl;
    const known = new Set(props.devices.map((d) => d.urn).filter((u): u is string => !!u));
    setFound([]);
    setError("");
    setRunning(true);
    discover(
      known,
      (cam, existing) => setFound((f) => (f.some((x) => x.cam.urn === cam.urn && x.cam.hostname === cam.hostname) ? f : [...f, { cam, existing }])),
      setError,
      ctl.signal,
    )
      .catch((e) => {
        if (!ctl.signal.aborted) setError((e as Error).message);
      })
      .finally(() => {
        if (!ctl.signal.aborted) setRunning(false);
      });
  };
  useEffect(() => {
    run();
    return () => search.current?.abort();
  }, []);

  const fresh = found.filter((f) => !f.existing && !done.has(f.cam.urn));
  const old = found.filter((f) => f.existing || done.has(f.cam.urn));
  if (chosen)
    return (
      <CredentialsForm
        cam={chosen}
        onDone={(ok) => {
          if (ok) {
            setDone((d) => new Set(d).add(chosen.urn));
            props.onAdded();
          }
          setChosen(null);
        }}
      />
    );
  return (
    <div aria-live="polite">
      <div class="row-between">
        <h3>{t("wizard.found")}</h3>
        <Button variant="ghost" busy={running} onClick={run}>
          {running ? t("wizard.searching") : t("wizard.searchAgain")}
        </Button>
      </div>
      {error && <Notice kind="error">{t("common.error", { msg: error })}</Notice>}
      <ul class="list">
        {fresh.map(({ cam }) => (
          <li class="list-item">
            <div>
              <strong>{cam.name || cam.hostname}</strong>
              <span class="muted">
                {cam.hostname}:{cam.port} {cam.hardware ? `· ${cam.hardware}` : ""}
              </span>
            </div>
            <Button onClick={() => setChosen(cam)}>{t("wizard.addThis")}</Button>
          </li>
        ))}
      </ul>
      {!running && fresh.length === 0 && <p class="muted">{t("wizard.foundNone")}</p>}
      {old.length > 0 && (
        <>
          <h3>{t("wizard.alreadyAdded")}</h3>
          <ul class="list">
            {old.map(({ cam }) => (
              <li class="list-item muted">
                {cam.name || cam.hostname} · {cam.hostname}:{cam.port}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function CredentialsForm(props: { cam: DiscoveredCamera; onDone: (ok: boolean) => void }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      await post("/devices/onvif/add", onvifAddBody(props.cam, username, password));
      props.onDone(true);
    } catch (err) {
      setError(addError(err));
      setBusy(false);
    }
  };
  return (
    <form onSubmit={submit}>
      <h3>
        {t("wizard.credentials")}: {props.cam.name || props.cam.hostname}
      </h3>
      {error && <Notice kind="error">{error}</Notice>}
      <TextInput label={t("wizard.username")} value={username} onInput={setUsername} autoComplete="off" />
      <TextInput label={t("wizard.password")} type="password" value={password} onInput={setPassword} autoComplete="new-password" />
      <div class="dialog-foot">
        <Button variant="ghost" onClick={() => props.onDone(false)}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" busy={busy}>
          {t("wizard.addThis")}
        </Button>
      </div>
    </form>
  );
}

function ManualStep(props: { onAdded: () => void }) {
  const [f, setF] = useState({ name: "", address: "", port: "", username: "", password: "" });
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  const set = (k: keyof typeof f) => (v: string) => setF({ ...f, [k]: v });
  const plan = manualDeviceBody(f);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setMsg(null);
    try {
      await post(plan.kind === "stream" ? "/devices" : "/devices/onvif/add", plan.body);
      props.onAdded();
      setMsg({ kind: "ok", text: t("wizard.added") });
      setF({ name: "", address: "", port: "", username: "", password: "" });
    } catch (err) {
      setMsg({ kind: "error", text: addError(err) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={submit}>
      {msg && <Notice kind={msg.kind}>{msg.text}</Notice>}
      <TextInput label={t("wizard.name")} value={f.name} onInput={set("name")} />
      <TextInput label={t("wizard.address")} help={t("wizard.addressHelp")} value={f.address} onInput={set("address")} required />
      {plan.kind === "onvif" && <TextInput label={t("wizard.port")} value={f.port} onInput={set("port")} inputMode="numeric" />}
      <TextInput label={t("wizard.username")} value={f.username} onInput={set("username")} autoComplete="off" />
      <TextInput label={t("wizard.password")} type="password" value={f.password} onInput={set("password")} autoComplete="new-password" />
      <p class="muted">{t("wizard.type")}: {plan.kind === "stream" ? t("wizard.typeStream") : t("wizard.typeOnvif")}</p>
      <Button type="submit" busy={busy} disabled={!f.address.trim()}>
        {t("wizard.addThis")}
      </Button>
    </form>
  );
}

function ExistingStep(props: { devices: Device[]; onAdded: () => void }) {
  const [id, setId] = useState(props.devices[0]?.id ?? "");
  const { busy, msg, run } = useAction();
  if (props.devices.length === 0) return <p class="muted">{t("wizard.noExisting")}</p>;
  const submit = () =>
    run(async () => {
      await put(`/devices/${encodeURIComponent(id)}/assign`, {});
      props.onAdded();
    }, t("wizard.added"));
  return (
    <div>
      <MsgNotice msg={msg} />
      <Select label={t("wizard.name")} value={id} onChange={setId} options={props.devices.map((d) => ({ value: d.id, label: d.name }))} />
      <Button busy={busy} onClick={submit}>
        {t("wizard.addThis")}
      </Button>
    </div>
  );
}
