import { useEffect, useState } from "preact/hooks";
import { ApiError, get, post, put } from "../lib/api";
import { onUpdateStatus } from "../lib/updates";
import { applyTheme, getTheme, type Theme } from "../lib/storage";
import type { AppConfig, UpdateInfo } from "../lib/types";
import { currentLanguage, LANGUAGES, setLanguage, t, type Language } from "../i18n";
import { Button, ErrorNotice, MsgNotice, Notice, Select, Spinner, Switch, TabPanel, Tabs, TextInput, useAction, useLoad, type Msg } from "../components/ui";

type Tab = "account" | "security" | "look" | "system" | "advanced" | "support";

const errText = (e: unknown) => t("common.error", { msg: (e as Error).message });

export function SettingsPage() {
  const [tab, setTab] = useState<Tab>("account");
  const tabs = (["account", "security", "look", "system", "advanced", "support"] as const).map((key) => ({
    key,
    label: t(`settings.tab.${key}`),
  }));
  return (
    <section>
      <div class="page-head">
        <h1>{t("settings.title")}</h1>
      </div>
      <Tabs label={t("settings.tabs")} tabs={tabs} active={tab} onChange={setTab} />
      <TabPanel tab={tab}>
        {tab === "account" && <AccountTab />}
        {tab === "security" && <SecurityTab />}
        {tab === "look" && <LookTab />}
        {tab === "system" && <SystemTab />}
        {tab === "advanced" && <AdvancedTab />}
        {tab === "support" && <SupportTab />}
      </TabPanel>
    </section>
  );
}

interface Profile {
  email: string;
  name?: string;
  phoneNumber?: string;
  address?: string;
  city?: string;
  country?: string;
  [k: string]: unknown;
}

function AccountTab() {
  const profile = useLoad(() => get<Profile>("/users/profile"));
  const [form, setForm] = useState<Profile | null>(null);
  const { busy, msg, run } = useAction();
  useEffect(() => {
    if (profile.data) setForm(profile.data);
  }, [profile.data]);
  if (!form) return profile.error ? <ErrorNotice error={profile.error} /> : <Spinner />;
  const set = (k: keyof Profile) => (v: string) => setForm({ ...form, [k]: v });
  const save = async (e: Event) => {
    e.preventDefault();
    const { name, phoneNumber, address, city, country } = form;
    await run(() => put("/users/profile", { name, phoneNumber, address, city, country }), t("common.saved"));
  };
  return (
    <form onSubmit={save} class="form-grid">
      <MsgNotice msg={msg} />
      <p>
        <span class="muted">{t("settings.email")}: </span>
        {form.email}
      </p>
      <TextInput label={t("settings.name")} value={form.name ?? ""} onInput={set("name")} autoComplete="name" />
      <TextInput label={t("settings.phone")} value={form.phoneNumber ?? ""} onInput={set("phoneNumber")} autoComplete="tel" />
      <TextInput label={t("settings.address")} value={form.address ?? ""} onInput={set("address")} autoComplete="street-address" />
      <TextInput label={t("settings.city")} value={form.city ?? ""} onInput={set("city")} />
      <TextInput label={t("settings.country")} value={form.country ?? ""} onInput={set("country")} autoComplete="country-name" />
      <div class="actions">
        <Button type="submit" busy={busy}>
          {t("common.save")}
        </Button>
      </div>
    </form>
  );
}

// The refusal of the password change that names the current password; the form shows it beside
// that field.
export function refusesCurrentPassword(e: unknown): boolean {
  return e instanceof ApiError && e.status === 400 && /current password is incorrect$/.test(e.message);
}

export function SecurityTab() {
  const [f, setF] = useState({ current: "", next: "", again: "" });
  const [wrongCurrent, setWrongCurrent] = useState(false);
  const { busy, msg, run } = useAction();
  const set = (k: keyof typeof f) => (v: string) => {
    if (k === "current") setWrongCurrent(false);
    setF({ ...f, [k]: v });
  };
  const mismatch = f.again !== "" && f.next !== f.again;
  const save = async (e: Event) => {
    e.preventDefault();
    if (f.next !== f.again) return;
    setWrongCurrent(false);
    let wrong = false;
    const ok = await run(async () => {
      try {
        await post("/auth/password/change", { currentPassword: f.current, newPassword: f.next });
      } catch (err) {
        wrong = refusesCurrentPassword(err);
        throw err;
      }
    }, t("settings.passwordChanged"));
    // That refusal shows beside the current password alone.
    setWrongCurrent(wrong);
    if (ok) setF({ current: "", next: "", again: "" });
  };
  return (
    <form onSubmit={save} class="form-narrow">
      {!wrongCurrent && <MsgNotice msg={msg} />}
      <TextInput
        label={t("settings.currentPassword")}
        type="password"
        value={f.current}
        onInput={set("current")}
        autoComplete="current-password"
        required
        error={wrongCurrent ? t("settings.wrongCurrentPassword") : undefined}
      />
      <TextInput label={t("settings.newPassword")} type="password" value={f.next} onInput={set("next")} autoComplete="new-password" required />
      <TextInput
        label={t("settings.confirmPassword")}
        type="password"
        value={f.again}
        onInput={set("again")}
        autoComplete="new-password"
        required
        error={mismatch ? t("settings.passwordMismatch") : undefined}
      />
      <Button type="submit" busy={busy} disabled={!f.current || !f.next || f.next !== f.again}>
        {t("settings.changePassword")}
      </Button>
    </form>
  );
}

function LookTab() {
  const [theme, setTheme] = useState<Theme>(getTheme());
  const [lang, setLang] = useState<Language>(currentLanguage());
  return (
    <div class="form-narrow">
      <fieldset class="radio-group">
        <legend>{t("settings.theme")}</legend>
        {(["light", "dark", "system"] as const).map((v) => (
          <label class="radio">
            <input
              type="radio"
              name="theme"
              value={v}
              checked={theme === v}
              onChange={() => {
                setTheme(v);
                applyTheme(v);
              }}
            />
            {t(`settings.theme.${v}`)}
          </label>
        ))}
      </fieldset>
      <Select
        label={t("settings.language")}
        value={lang}
        options={LANGUAGES.map((l) => ({ value: l.code, label: l.label }))}
        onChange={(v) => {
          setLang(v as Language);
          void setLanguage(v as Language);
        }}
      />
    </div>
  );
}

interface BuildInfo {
  version?: string;
  environment?: string;
  buildMode?: string;
  buildDate?: string;
  commitSHA?: string;
}

function SystemTab() {
  const cfg = useLoad(() => get<AppConfig>("/config/"));
  const build = useLoad(() => get<BuildInfo>("/config/build-info"));
  const [msg, setMsg] = useState<Msg>(null);
  const save = async (patch: Partial<AppConfig>) => {
    if (!cfg.data) return;
    const next = { ...cfg.data, ...patch };
    setMsg(null);
    try {
      await put("/config/", next);
      cfg.set(next);
    } catch (err) {
      setMsg({ kind: "error", text: errText(err) });
    }
  };
  return (
    <div class="stack">
      <MsgNotice msg={msg} />
      <ErrorNotice error={cfg.error} />
      {cfg.data && (
        <div class="stack form-narrow">
          <Select
            label={t("settings.timeFormat")}
            value={cfg.data.timeFormat}
            options={[
              { value: "24h", label: t("settings.time24") },
              { value: "12h", label: t("settings.time12") },
            ]}
            onChange={(v) => save({ timeFormat: v })}
          />
          <Switch label={t("settings.autoUpdate")} checked={cfg.data.autoUpdateEnabled} onChange={(v) => save({ autoUpdateEnabled: v })} />
          {cfg.data.autoUpdateEnabled && (
            <TextInput label={t("settings.autoUpdateTime")} type="time" value={cfg.data.autoUpdateTime} onInput={(v) => v && save({ autoUpdateTime: v })} />
          )}
          <Switch label={t("settings.analytics")} checked={cfg.data.analyticsEnabled} onChange={(v) => save({ analyticsEnabled: v })} />
        </div>
      )}
      <UpdatePanel />
      <h2>{t("settings.build")}</h2>
      {build.data && (
        <dl class="facts">
          <dt>{t("settings.version")}</dt>
          <dd>{build.data.version}</dd>
          <dt>{t("settings.mode")}</dt>
          <dd>
            {build.data.buildMode} {build.data.environment ? `· ${build.data.environment}` : ""}
          </dd>
          <dt>{t("settings.buildDate")}</dt>
          <dd>{build.data.buildDate}</dd>
          <dt>{t("settings.commit")}</dt>
          <dd>
            <code>{build.data.commitSHA}</code>
          </dd>
        </dl>
      )}
    </div>
  );
}

export function UpdatePanel() {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    get<UpdateInfo>("/config/update-status").then(setInfo, () => {});
    return onUpdateStatus(setInfo);
  }, []);
  const act = async (what: "check-update" | "download-update" | "install-update") => {
    setBusy(what);
    setError(null);
    try {
      const reply = await post<UpdateInfo | { status?: string }>(`/config/${what}`);
      if (reply && typeof reply === "object" && "currentVersion" in reply) setInfo(reply as UpdateInfo);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(null);
    }
  };
  const available = !!info?.newVersion && info.newVersion !== info.currentVersion;
  return (
    <div class="card-inner" aria-live="polite">
      <h2>{t("settings.updates")}</h2>
      {/* One failure, one box: a failed action's own error stands for the status's error. */}
      <ErrorNotice error={error} />
      {info && (
        <div class="stack">
          <p>{t("settings.updateState", { status: info.status })}</p>
          {info.progress != null && info.progress > 0 && info.progress < 100 && (
            <progress max={100} value={info.progress} aria-label={t("settings.updateState", { status: info.status })} />
          )}
          {info.error && !error && <Notice kind="error">{info.error}</Notice>}
          {info.managedBy ? <p class="muted">{t("settings.managedBy", { by: info.managedBy })}</p> : null}
          {available ? (
            <p>{t("settings.newVersion", { v: info.newVersion! })}</p>
          ) : (
            // Only a check that found nothing newer knows this one is the newest.
            info.status === "up_to_date" && <p class="muted">{t("settings.upToDate")}</p>
          )}
        </div>
      )}
      <div class="actions">
        <Button variant="ghost" busy={busy === "check-update"} onClick={() => act("check-update")}>
          {t("settings.checkUpdate")}
        </Button>
        {available && !info?.managedBy && (
          <>
            <Button variant="ghost" busy={busy === "download-update"} onClick={() => act("download-update")}>
              {t("settings.downloadUpdate")}
            </Button>
            <Button busy={busy === "install-update"} onClick={() => act("install-update")}>
              {t("settings.installUpdate")}
            </Button>
          </>
        )}
      </div>
    </div>
  );
}

// The form of a pipeline settings record: number fields hold the text as typed.
export function recordToForm(rec: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(rec).map(([k, v]) => [k, typeof v === "number" ? String(v) : v]));
}

// The record to save from the form, each field that was a number converted back, or the
// fields whose text is no number.
export function formToRecord(
  form: Record<string, unknown>,
  original: Record<string, unknown>,
): { ok: true; record: Record<string, unknown> } | { ok: false; bad: string[] } {
  const record: Record<string, unknown> = {};
  const bad: string[] = [];
  for (const [k, v] of Object.entries(form)) {
    if (typeof original[k] !== "number") {
      record[k] = v;
      continue;
    }
    const text = String(v).trim();
    const n = Number(text);
    if (text === "" || !Number.isFinite(n)) bad.push(k);
    else record[k] = n;
  }
  return bad.length ? { ok: false, bad } : { ok: true, record };
}

// One pipeline settings record edited field by field, typed from the values the hub sends.
export function RecordEditor(props: { title: string; path: string }) {
  const rec = useLoad(() => get<Record<string, unknown>>(props.path), [props.path]);
  const [form, setForm] = useState<Record<string, unknown> | null>(null);
  const [bad, setBad] = useState<string[]>([]);
  const { busy, msg, fieldMsg, run } = useAction();
  useEffect(() => {
    if (rec.data) setForm(recordToForm(rec.data));
  }, [rec.data]);
  if (!form || !rec.data) return rec.error ? <ErrorNotice error={rec.error} /> : <Spinner />;
  const original = rec.data;
  const label = (k: string) => k.replace(/([a-z])([A-Z])/g, "$1 $2").replace(/^./, (c) => c.toUpperCase());
  const save = async (e: Event) => {
    e.preventDefault();
    const out = formToRecord(form, original);
    setBad(out.ok ? [] : out.bad);
    if (!out.ok) return;
    await run(() => put(props.path, out.record), t("common.saved"), Object.keys(original));
  };
  return (
    <form onSubmit={save} class="card-inner">
      <h2>{props.title}</h2>
      <MsgNotice msg={msg} />
      <div class="form-grid">
        {Object.entries(form).map(([k, v]) => {
          if (typeof v === "boolean") return <Switch label={label(k)} checked={v} onChange={(x) => setForm({ ...form, [k]: x })} />;
          if (typeof original[k] === "number")
            return (
              <TextInput
                label={label(k)}
                value={String(v)}
                inputMode="numeric"
                error={bad.includes(k) ? t("settings.notNumber") : fieldMsg?.field === k ? fieldMsg.text : undefined}
                onInput={(x) => setForm({ ...form, [k]: x })}
              />
            );
          if (typeof v === "string") return <TextInput label={label(k)} value={v} onInput={(x) => setForm({ ...form, [k]: x })} />;
          return null;
        })}
      </div>
      <Button type="submit" busy={busy}>
        {t("common.save")}
      </Button>
    </form>
  );
}

function AdvancedTab() {
  return (
    <div class="stack">
      <RecordEditor title={t("settings.frameCapture")} path="/config/frame-capture" />
      <RecordEditor title={t("settings.frameProcessing")} path="/config/frame-processing" />
      <RecordEditor title={t("settings.eventRecording")} path="/config/event-recording" />
    </div>
  );
}

function SupportTab() {
  const [note, setNote] = useState("");
  const { busy, msg, run, setMsg } = useAction();
  const send = async (e: Event) => {
    e.preventDefault();
    await run(async () => {
      const r = await post<{ reference: string }>("/support/logs", { note });
      setMsg({ kind: "ok", text: t("settings.reportSent", { ref: r?.reference ?? "" }) });
      setNote("");
    });
  };
  return (
    <form onSubmit={send} class="form-narrow">
      <MsgNotice msg={msg} />
      <div class="field">
        <label for="report-note">{t("settings.note")}</label>
        <textarea id="report-note" class="input" rows={5} maxLength={4000} value={note} aria-describedby="report-help" onInput={(e) => setNote((e.target as HTMLTextAreaElement).value)} />
        <p class="field-help" id="report-help">
          {t("settings.noteHelp")}
        </p>
      </div>
      <Button type="submit" busy={busy}>
        {t("settings.sendReport")}
      </Button>
    </form>
  );
}
