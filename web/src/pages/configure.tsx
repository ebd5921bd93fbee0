import { useEffect, useState } from "preact/hooks";
import { del, get, patch, post, put } from "../lib/api";
import { showsHiddenPassword } from "../lib/cameras";
import { useLocation } from "../lib/router";
import { gridToZones, zonesToGrid, emptyGrid, type Grid, type Zone } from "../lib/mask";
import type { CreatedWorkflow, HubChannel, Profile, Workflow } from "../lib/types";
import { t } from "../i18n";
import { Button, ErrorNotice, MsgNotice, Notice, Select, Spinner, Switch, TabPanel, Tabs, TextArea, TextInput, useAction, useLoad } from "../components/ui";
import { MaskEditor } from "../components/mask-editor";
import { useSnapshot } from "../lib/snapshots";

type Tab = "recording" | "motion" | "mask" | "workflow" | "profiles" | "remote";

interface ChannelConfig {
  hubChannelId: string;
  frameCapture?: { frameRate?: number | null; targetWidth?: number | null };
  motionDetection?: {
    enabled?: boolean;
    maxProcessingTimeMs?: number;
    frameSkipCount?: number;
    history?: number;
    varThreshold?: number;
  };
}

interface MaskConfig {
  snapshotUrl: string;
  gridWidth: number;
  gridHeight: number;
  zones: Zone[];
}

export function CameraConfigurePage() {
  const { search } = useLocation();
  const id = search.get("hubChannelId") ?? "";
  const [tab, setTab] = useState<Tab>("recording");
  const hc = useLoad(() => get<HubChannel>(`/hub-channels/${encodeURIComponent(id)}`), [id]);

  if (!id) return <Notice kind="error">{t("configure.notFound")}</Notice>;
  if (hc.loading && !hc.data) return <Spinner />;
  if (!hc.data) return <ErrorNotice error={hc.error ?? t("configure.notFound")} />;
  const tabs: { key: Tab; label: string }[] = [
    { key: "recording", label: t("configure.tab.recording") },
    { key: "motion", label: t("configure.tab.motion") },
    { key: "mask", label: t("configure.tab.mask") },
    { key: "workflow", label: t("configure.tab.workflow") },
    { key: "profiles", label: t("configure.tab.profiles") },
    { key: "remote", label: t("configure.tab.remote") },
  ];
  return (
    <section>
      <div class="page-head">
        <h1>
          {t("configure.title")}: {hc.data.name}
        </h1>
      </div>
      <Tabs label={t("configure.tabs")} tabs={tabs} active={tab} onChange={setTab} />
      <TabPanel tab={tab}>
        {tab === "recording" && <FlagsTab hc={hc.data} onSaved={hc.set} flags={["isDeviceRecordingEnabled", "isMotionDetectionEnabled", "isMotionDetectionNotificationEnabled", "isEventAnalysisNotificationEnabled"]} />}
        {tab === "remote" && <FlagsTab hc={hc.data} onSaved={hc.set} flags={["allowRemoteAccess"]} />}
        {tab === "motion" && <MotionTab id={id} />}
        {tab === "mask" && <MaskTab id={id} />}
        {tab === "workflow" && <WorkflowTab hc={hc.data} onChanged={hc.reload} />}
        {tab === "profiles" && <ProfilesTab hc={hc.data} onSaved={hc.set} />}
      </TabPanel>
    </section>
  );
}

type Flag = "isDeviceRecordingEnabled" | "isMotionDetectionEnabled" | "isMotionDetectionNotificationEnabled" | "isEventAnalysisNotificationEnabled" | "allowRemoteAccess";
const FLAG_LABEL = {
  isDeviceRecordingEnabled: "configure.recording",
  isMotionDetectionEnabled: "configure.motionDetection",
  isMotionDetectionNotificationEnabled: "configure.motionAlerts",
  isEventAnalysisNotificationEnabled: "configure.analysisAlerts",
  allowRemoteAccess: "configure.remote",
} as const;

function FlagsTab(props: { hc: HubChannel; flags: Flag[]; onSaved: (hc: HubChannel) => void }) {
  const [busy, setBusy] = useState<Flag | null>(null);
  const [error, setError] = useState<unknown>(null);
  const toggle = async (f: Flag, v: boolean) => {
    setBusy(f);
    setError(null);
    const next = { ...props.hc, [f]: v };
    try {
      await put(`/hub-channels/${encodeURIComponent(props.hc.id)}`, next);
      props.onSaved(next);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(null);
    }
  };
  return (
    <div class="stack">
      <ErrorNotice error={error} />
      {props.flags.map((f) => (
        <Switch
          label={t(FLAG_LABEL[f])}
          help={f === "allowRemoteAccess" ? t("configure.remoteHelp") : undefined}
          checked={props.hc[f]}
          disabled={busy !== null}
          onChange={(v) => toggle(f, v)}
        />
      ))}
    </div>
  );
}

// The motion settings the form edits: all whole numbers but the variance threshold.
const MOTION_FIELDS = ["frameRate", "targetWidth", "history", "varThreshold", "frameSkipCount", "maxProcessingTimeMs"] as const;
type MotionField = (typeof MOTION_FIELDS)[number];

// The form's values as numbers: empty is left out (the stored value stays), a whole number for
// every field but varThreshold, which takes a decimal; anything else is refused by name, since
// the daemon reads those fields as integers and would refuse the whole change.
export function motionFormValues(form: Record<MotionField, string>): { ok: true; values: Partial<Record<MotionField, number>> } | { ok: false; bad: MotionField[] } {
  const values: Partial<Record<MotionField, number>> = {};
  const bad: MotionField[] = [];
  for (const k of MOTION_FIELDS) {
    const s = form[k].trim();
    if (s === "") continue;
    const ok = k === "varThreshold" ? /^\d+(\.\d+)?$/.test(s) : /^\d+$/.test(s);
    if (ok) values[k] = Number(s);
    else bad.push(k);
  }
  return bad.length ? { ok: false, bad } : { ok: true, values };
}

function MotionTab(props: { id: string }) {
  const cfg = useLoad(() => get<ChannelConfig>(`/config/hub-channels/${encodeURIComponent(props.id)}`), [props.id]);
  const [form, setForm] = useState<Record<MotionField, string> | null>(null);
  const [bad, setBad] = useState<MotionField[]>([]);
  const { busy, msg, fieldMsg, run } = useAction();
  useEffect(() => {
    const c = cfg.data;
    if (!c) return;
    const s = (v: unknown) => (v == null ? "" : String(v));
    setForm({
      frameRate: s(c.frameCapture?.frameRate),
      targetWidth: s(c.frameCapture?.targetWidth),
      history: s(c.motionDetection?.history),
      varThreshold: s(c.motionDetection?.varThreshold),
      frameSkipCount: s(c.motionDetection?.frameSkipCount),
      maxProcessingTimeMs: s(c.motionDetection?.maxProcessingTimeMs),
    });
  }, [cfg.data]);
  if (!form) return cfg.error ? <ErrorNotice error={cfg.error} /> : <Spinner />;
  const set = (k: MotionField) => (v: string) => setForm({ ...form, [k]: v });
  const save = async (e: Event) => {
    e.preventDefault();
    const r = motionFormValues(form);
    setBad(r.ok ? [] : r.bad);
    if (!r.ok) return;
    const v = r.values;
    await run(
      () =>
        put(`/config/hub-channels/${encodeURIComponent(props.id)}`, {
        hubChannelId: props.id,
        frameCapture: { frameRate: v.frameRate ?? null, targetWidth: v.targetWidth ?? null },
        motionDetection: {
          enabled: cfg.data?.motionDetection?.enabled,
          history: v.history,
          varThreshold: v.varThreshold,
          frameSkipCount: v.frameSkipCount,
          maxProcessingTimeMs: v.maxProcessingTimeMs,
        },
      }),
      t("common.saved"),
      MOTION_FIELDS,
    );
  };
  const err = (k: MotionField) => {
    if (bad.includes(k)) return t(k === "varThreshold" ? "configure.badNumber" : "configure.badWhole");
    return fieldMsg?.field === k ? fieldMsg.text : undefined;
  };
  const reset = () => run(() => post(`/config/hub-channels/${encodeURIComponent(props.id)}/reset-motion-detection`), t("configure.resetDone"));
  return (
    <form onSubmit={save} class="form-grid">
      <MsgNotice msg={msg} />
      <TextInput label={t("configure.frameRate")} value={form.frameRate} onInput={set("frameRate")} inputMode="numeric" error={err("frameRate")} />
      <TextInput label={t("configure.targetWidth")} value={form.targetWidth} onInput={set("targetWidth")} inputMode="numeric" error={err("targetWidth")} />
      <TextInput label={t("configure.history")} value={form.history} onInput={set("history")} inputMode="numeric" error={err("history")} />
      <TextInput label={t("configure.varThreshold")} value={form.varThreshold} onInput={set("varThreshold")} inputMode="decimal" error={err("varThreshold")} />
      <TextInput label={t("configure.frameSkip")} value={form.frameSkipCount} onInput={set("frameSkipCount")} inputMode="numeric" error={err("frameSkipCount")} />
      <TextInput label={t("configure.maxTime")} value={form.maxProcessingTimeMs} onInput={set("maxProcessingTimeMs")} inputMode="numeric" error={err("maxProcessingTimeMs")} />
      <div class="actions">
        <Button type="submit" busy={busy}>
          {t("common.save")}
        </Button>
        <Button variant="ghost" onClick={reset}>
          {t("configure.reset")}
        </Button>
      </div>
    </form>
  );
}

function MaskTab(props: { id: string }) {
  const mask = useLoad(() => get<MaskConfig>(`/config/hub-channels/${encodeURIComponent(props.id)}/mask`), [props.id]);
  const [grid, setGrid] = useState<Grid | null>(null);
  const { busy, msg, run } = useAction();
  // The thumbnail comes with the sign-in, as the hub serves it to no one else.
  const picture = useSnapshot(mask.data?.snapshotUrl) ?? "";
  useEffect(() => {
    const m = mask.data;
    if (m) setGrid(zonesToGrid(m.zones ?? [], m.gridWidth, m.gridHeight));
  }, [mask.data]);
  if (!grid || !mask.data) return mask.error ? <ErrorNotice error={mask.error} /> : <Spinner />;
  const save = (g: Grid) =>
    run(async () => {
      await post(`/config/hub-channels/${encodeURIComponent(props.id)}/mask`, { zones: gridToZones(g) });
      setGrid(g);
    }, t("common.saved"));
  return (
    <div class="stack">
      <p class="muted">{t("configure.maskHelp")}</p>
      <MsgNotice msg={msg} />
      <MaskEditor picture={picture} grid={grid} onChange={setGrid} />
      <div class="actions">
        <Button busy={busy} onClick={() => save(grid)}>
          {t("configure.maskSave")}
        </Button>
        <Button variant="ghost" onClick={() => save(emptyGrid(grid[0].length, grid.length))}>
          {t("configure.maskClear")}
        </Button>
      </div>
    </div>
  );
}

// The hub channel's AI workflow: the one its externalWorkflowId names among the account's
// workflows. Creating and deleting one change the hub channel on the daemon, so the page rereads
// it: a later save of the whole hub channel must not put back the workflow it had before.
export function WorkflowTab(props: { hc: HubChannel; onChanged: () => void }) {
  const list = useLoad(() => get<Workflow[]>("/workflows"), []);
  const [text, setText] = useState<string | null>(null);
  const { busy, msg, run } = useAction();
  const linked = props.hc.externalWorkflowId ?? "";
  const wf = linked ? list.data?.find((w) => w.id === linked) : undefined;
  useEffect(() => setText(null), [linked]);
  if (list.loading && !list.data) return <Spinner />;
  if (!list.data) {
    return (
      <div class="stack">
        <ErrorNotice error={list.error} />
        <div class="actions">
          <Button variant="ghost" onClick={list.reload}>
            {t("common.retry")}
          </Button>
        </div>
      </div>
    );
  }
  const prompt = text ?? wf?.sourcePrompt ?? "";
  const changed = () => {
    list.reload();
    props.onChanged();
  };
  const create = (e: Event) => {
    e.preventDefault();
    if (!prompt.trim()) return;
    void run(async () => {
      await post<CreatedWorkflow>("/workflows", { description: prompt, hubChannelId: props.hc.id });
      changed();
    }, t("configure.workflow.created"));
  };
  const generate = (e: Event) => {
    e.preventDefault();
    if (!wf || !prompt.trim()) return;
    void run(async () => {
      await patch<Workflow>(`/workflows/${encodeURIComponent(wf.id)}/generate`, { userPrompt: prompt });
      list.reload();
    }, t("configure.workflow.generated"));
  };
  const remove = () => {
    if (!wf || !window.confirm(t("configure.workflow.deleteConfirm", { name: wf.name }))) return;
    void run(async () => {
      await del(`/workflows/${encodeURIComponent(wf.id)}`);
      changed();
    }, t("configure.workflow.deleted"));
  };
  const form = (onSubmit: (e: Event) => void, label: string) => (
    <form onSubmit={onSubmit} class="stack">
      <TextArea label={t("configure.workflow.description")} help={t("configure.workflow.descriptionHelp")} value={prompt} onInput={setText} required maxLength={4000} />
      <div class="actions">
        <Button type="submit" busy={busy} disabled={!prompt.trim()}>
          {label}
        </Button>
        {wf && (
          <Button variant="danger" disabled={busy} onClick={remove}>
            {t("common.delete")}
          </Button>
        )}
      </div>
    </form>
  );
  if (!wf) {
    return (
      <div class="stack">
        <MsgNotice msg={msg} />
        {linked ? <Notice>{t("configure.workflow.missing")}</Notice> : <p class="empty">{t("configure.workflow.none")}</p>}
        {form(create, t("configure.workflow.create"))}
      </div>
    );
  }
  const inputs = (["video", "image", "stream"] as const).filter((k) => wf.ingest?.[k]).map((k) => t(`configure.workflow.ingest.${k}`));
  return (
    <div class="stack">
      <MsgNotice msg={msg} />
      <dl class="facts">
        <dt>{t("configure.workflow.name")}</dt>
        <dd>{wf.name}</dd>
        <dt>{t("configure.workflow.inputs")}</dt>
        <dd>{inputs.length ? inputs.join(", ") : t("common.off")}</dd>
        <dt>{t("configure.workflow.triggers")}</dt>
        <dd>{wf.triggerConditions?.length ?? 0}</dd>
      </dl>
      {form(generate, t("configure.workflow.generate"))}
    </div>
  );
}

interface ProfileForm {
  name: string;
  url: string;
  width: string;
  height: string;
  transport: string;
}

const TRANSPORTS = ["tcp", "udp"];

export function profileToForm(p: Profile): ProfileForm {
  const s = (v: unknown) => (v == null ? "" : String(v));
  return { name: p.name ?? "", url: p.url ?? "", width: s(p.width), height: s(p.height), transport: p.transport ?? "" };
}

// The profile with the form's values; PUT profiles/:id replaces the whole record, so every other
// field goes back as read. Width and height are whole pixels or empty (no size); anything else
// is refused by name.
export function formToProfile(f: ProfileForm, p: Profile): { ok: true; profile: Profile } | { ok: false; bad: ("width" | "height")[] } {
  const size = (v: string): number | undefined | null => {
    const s = v.trim();
    if (s === "") return undefined;
    return /^\d+$/.test(s) ? Number(s) : null;
  };
  const width = size(f.width);
  const height = size(f.height);
  const bad = ([["width", width], ["height", height]] as const).filter(([, v]) => v === null).map(([k]) => k);
  if (bad.length) return { ok: false, bad };
  const profile: Profile = { ...p, name: f.name, url: f.url, transport: f.transport };
  delete profile.width;
  delete profile.height;
  if (width !== undefined && width !== null) profile.width = width;
  if (height !== undefined && height !== null) profile.height = height;
  return { ok: true, profile };
}

// The stream profiles of the camera's channel (read with the hub channel), each saved alone.
export function ProfilesTab(props: { hc: HubChannel; onSaved: (hc: HubChannel) => void }) {
  const profiles = props.hc.channels?.profiles ?? [];
  if (profiles.length === 0) return <p class="empty">{t("configure.profiles.none")}</p>;
  const saved = (p: Profile) => {
    const ch = props.hc.channels!;
    props.onSaved({ ...props.hc, channels: { ...ch, profiles: (ch.profiles ?? []).map((x) => (x.id === p.id ? p : x)) } });
  };
  return (
    <div class="stack">
      {profiles.map((p) => (
        <ProfileEditor key={p.id} profile={p} onSaved={saved} />
      ))}
    </div>
  );
}

function ProfileEditor(props: { profile: Profile; onSaved: (p: Profile) => void }) {
  const [form, setForm] = useState(() => profileToForm(props.profile));
  const [bad, setBad] = useState<string[]>([]);
  const { busy, msg, run } = useAction();
  const set = (k: keyof ProfileForm) => (v: string) => setForm({ ...form, [k]: v });
  const transports = TRANSPORTS.includes(form.transport) || !form.transport ? TRANSPORTS : [...TRANSPORTS, form.transport];
  const save = (e: Event) => {
    e.preventDefault();
    const r = formToProfile(form, props.profile);
    setBad(r.ok ? [] : r.bad);
    if (!r.ok) return;
    void run(async () => {
      const got = await put<Profile | undefined>(`/profiles/${encodeURIComponent(props.profile.id)}`, r.profile);
      props.onSaved(got && typeof got === "object" ? got : r.profile);
    }, t("common.saved"));
  };
  const sizeError = (k: string) => (bad.includes(k) ? t("configure.profiles.badSize") : undefined);
  return (
    <form onSubmit={save} class="card-inner form-grid" aria-label={props.profile.name || props.profile.id}>
      <h3>{props.profile.name || props.profile.id}</h3>
      <MsgNotice msg={msg} />
      <TextInput label={t("configure.profiles.name")} value={form.name} onInput={set("name")} />
      <TextInput
        label={t("configure.profiles.url")}
        value={form.url}
        onInput={set("url")}
        help={showsHiddenPassword(form.url) ? t("configure.profiles.hiddenPassword") : undefined}
      />
      <TextInput label={t("configure.profiles.width")} value={form.width} onInput={set("width")} inputMode="numeric" error={sizeError("width")} />
      <TextInput label={t("configure.profiles.height")} value={form.height} onInput={set("height")} inputMode="numeric" error={sizeError("height")} />
      <Select
        label={t("configure.profiles.transport")}
        value={form.transport}
        options={[...(form.transport ? [] : [{ value: "", label: "—" }]), ...transports.map((v) => ({ value: v, label: v.toUpperCase() }))]}
        onChange={set("transport")}
      />
      <div class="actions">
        <Button type="submit" busy={busy}>
          {t("common.save")}
        </Button>
      </div>
    </form>
  );
}
