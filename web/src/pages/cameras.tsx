import { useState } from "preact/hooks";
import { del, get, post } from "../lib/api";
import { linkTo } from "../lib/router";
import { useSnapshot } from "../lib/snapshots";
import { loadCameraLists, type CameraLists } from "../lib/cameras";
import type { Device, HubChannel } from "../lib/types";
import { t } from "../i18n";
import { Button, ErrorNotice, Notice, Spinner, useLoad } from "../components/ui";
import { AddCameraWizard } from "../components/wizard";

// The thumbnail the hub keeps for a channel.
export function snapshotURL(deviceId: string, channelId: string): string {
  return `/snapshots/${encodeURIComponent(deviceId)}/${encodeURIComponent(channelId)}/latest.jpg`;
}

// The channel's thumbnail, fetched with the sign-in; nothing until there is one.
function Thumbnail(props: { deviceId: string; channelId: string }) {
  const src = useSnapshot(snapshotURL(props.deviceId, props.channelId));
  if (!src) return null;
  return <img src={src} alt="" onError={(e) => ((e.target as HTMLImageElement).style.visibility = "hidden")} />;
}

interface Lists extends CameraLists {
  hubChannels: HubChannel[];
}

async function loadAll(): Promise<Lists> {
  const [lists, hubChannels] = await Promise.all([loadCameraLists(), get<HubChannel[]>("/hub-channels")]);
  return { ...lists, hubChannels: hubChannels ?? [] };
}

export function CamerasPage() {
  const lists = useLoad(loadAll);
  const [wizard, setWizard] = useState(false);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState("");
  const [error, setError] = useState<unknown>(null);

  const refresh = async () => {
    setBusy(true);
    setError(null);
    try {
      await post("/sync");
      setNotice(t("cameras.synced"));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
      lists.reload();
    }
  };
  const remove = async (d: Device) => {
    if (!window.confirm(t("cameras.deleteConfirm", { name: d.name }))) return;
    setError(null);
    try {
      await del(`/devices/${encodeURIComponent(d.id)}`);
      lists.reload();
    } catch (e) {
      setError(e);
    }
  };

  const data = lists.data;
  return (
    <section>
      <div class="page-head">
        <h1>{t("cameras.title")}</h1>
        <div class="actions">
          <Button variant="ghost" busy={busy} onClick={refresh}>
            {t("common.refresh")}
          </Button>
          <Button onClick={() => setWizard(true)} disabled={!data}>
            {t("cameras.add")}
          </Button>
        </div>
      </div>
      {notice && <Notice kind="ok">{notice}</Notice>}
      <ErrorNotice error={error || lists.error} />
      {!data && lists.loading && <Spinner />}
      {data && data.hubDevices.length === 0 && <p class="empty">{t("cameras.empty")}</p>}
      <ul class="camera-grid">
        {data?.hubDevices.map((d) => {
          const isOnline = d.isOnline;
          // The online state is what the network search of ONVIF cameras last saw; a camera added
          // by its stream address is never searched for, so it has no state to show.
          const hasState = d.deviceType !== "stream";
          const channel = d.channels?.[0];
          const hc = channel && data.hubChannels.find((h) => h.channelId === channel.id);
          return (
            <li class="camera-card">
              <div class="thumb">
                {channel ? (
                  <Thumbnail deviceId={d.id} channelId={channel.id} />
                ) : null}
                <span class="thumb-empty">{t("cameras.noPicture")}</span>
                {hasState && <span class={`badge ${isOnline ? "badge-on" : "badge-off"}`}>{isOnline ? t("cameras.online") : t("cameras.offline")}</span>}
              </div>
              <div class="camera-body">
                <h2>{d.name}</h2>
                <p class="muted">{[d.manufacturer, d.model].filter(Boolean).join(" ") || d.host || d.deviceType}</p>
                <div class="actions">
                  {hc && (
                    <a class="btn btn-primary" {...linkTo(`/cameras/configure?hubChannelId=${encodeURIComponent(hc.id)}`)}>
                      {t("cameras.configure")}
                    </a>
                  )}
                  <Button variant="danger" onClick={() => remove(d)} aria-label={`${t("common.delete")} ${d.name}`}>
                    {t("common.delete")}
                  </Button>
                </div>
              </div>
            </li>
          );
        })}
      </ul>
      {wizard && data && (
        <AddCameraWizard
          devices={data.devices}
          hubDeviceIds={new Set(data.hubDevices.map((d) => d.id))}
          onClose={(added) => {
            setWizard(false);
            if (added) lists.reload();
          }}
        />
      )}
    </section>
  );
}
