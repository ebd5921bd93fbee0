import { useEffect, useState } from "preact/hooks";
import { get, post, put } from "../lib/api";
import { useLocation } from "../lib/router";
import { gridToZones, zonesToGrid, emptyGrid, type Grid, type Zone } from "../lib/mask";
import type { HubChannel } from "../lib/types";
import { t } from "../i18n";
import { Button, ErrorNotice, MsgNotice, Notice, Spinner, Switch, TabPanel, Tabs, TextInput, useAction, useLoad } from "../components/ui";
import { MaskEditor } from "../components/mask-editor";

type Tab = "recording" | "motion" | "mask" | "remote";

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

const num = (s: string): number | undefined => (s.trim() === "" || isNaN(Number(s)) ? undefined : Number(s));

function MotionTab(props: { id: string }) {
  const cfg = useLoad(() => get<ChannelConfig>(`/config/hub-channels/${encodeURIComponent(props.id)}`), [props.id]);
  const [form, setForm] = useState<Record<string, string> | null>(null);
  const { busy, msg, run } = useAction();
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
  const set = (k: string) => (v: string) => setForm({ ...form, [k]: v });
  const save = async (e: Event) => {
    e.preventDefault();
    await run(
      () =>
        put(`/config/hub-channels/${encodeURIComponent(props.id)}`, {
        hubChannelId: props.id,
        frameCapture: { frameRate: num(form.frameRate) ?? null, targetWidth: num(form.targetWidth) ?? null },
        motionDetection: {
          enabled: cfg.data?.motionDetection?.enabled,
          history: num(form.history),
          varThreshold: num(form.varThreshold),
          frameSkipCount: num(form.frameSkipCount),
          maxProcessingTimeMs: num(form.maxProcessingTimeMs),
        },
      }),
      t("common.saved"),
    );
  };
  const reset = () => run(() => post(`/config/hub-channels/${encodeURIComponent(props.id)}/reset-motion-detection`), t("configure.resetDone"));
  return (
    <form onSubmit={save} class="form-grid">
      <MsgNotice msg={msg} />
      <TextInput label={t("configure.frameRate")} value={form.frameRate} onInput={set("frameRate")} inputMode="numeric" />
      <TextInput label={t("configure.targetWidth")} value={form.targetWidth} onInput={set("targetWidth")} inputMode="numeric" />
      <TextInput label={t("configure.history")} value={form.history} onInput={set("history")} inputMode="numeric" />
      <TextInput label={t("configure.varThreshold")} value={form.varThreshold} onInput={set("varThreshold")} inputMode="numeric" />
      <TextInput label={t("configure.frameSkip")} value={form.frameSkipCount} onInput={set("frameSkipCount")} inputMode="numeric" />
      <TextInput label={t("configure.maxTime")} value={form.maxProcessingTimeMs} onInput={set("maxProcessingTimeMs")} inputMode="numeric" />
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
  useEffect(() => {
    const m = mask.data;
    if (m) setGrid(zonesToGrid(m.zones ?? [], m.gridWidth, m.gridHeight));
  }, [mask.data]);
  if (!grid || !mask.data) return mask.error ? <ErrorNotice error={mask.error} /> : <Spinner />;
  const m = mask.data;
  const picture = m.snapshotUrl || "";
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
