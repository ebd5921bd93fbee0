// The page side of the test viewer, loaded by viewer.mjs into Chromium from its own server on
// 127.0.0.1. It defines window.tamblo with two roles:
//
//   tamblo.runViewer(options)    one viewer: registers with the signalling hub, offers to receive
//                                video and audio from a target peer, watches what arrives and
//                                resolves with its report (see viewer.mjs for both records)
//   tamblo.runAnswerer(options)  a stand-in for the hub side: registers, answers every offer
//                                with a canvas of a known size (and a tone); resolves once
//                                registered, tamblo.answererReport() tells what it answered
//
// Both keep WebRTC on 127.0.0.1: the peer connections have no ICE servers, only host
// candidates on 127.0.0.1 are sent (see onLoopback), and remote candidates elsewhere are
// dropped unused, from the session descriptions too.
"use strict";

(() => {
  const SEPARATOR = "\x1e";
  const HANDSHAKE = '{"protocol":"json","version":1}' + SEPARATOR;
  const TYPE_INVOCATION = 1;
  const TYPE_COMPLETION = 3;

  // Whether a candidate attribute ("candidate:F C udp P 127.0.0.1 50000 typ host ...", with or
  // without "a=") is a host candidate on 127.0.0.1.
  function loopbackHost(line) {
    const f = String(line || "").replace(/^a=/, "").split(" ");
    return f.length >= 8 && f[4] === "127.0.0.1" && f[6] === "typ" && f[7] === "host";
  }

  // The candidate attribute to send for a local candidate, or null for one not to send.
  //
  // Unless a page has media permissions, Chromium does not enumerate the network interfaces:
  // it gathers on sockets bound to the wildcard address (network cost 999) and names them by
  // the address of the default route, which is not 127.0.0.1. Such a socket answers on
  // 127.0.0.1 as well, so it is announced there; a host candidate on 127.0.0.1 is sent as it
  // is; everything else (other interfaces, IPv6, TCP) is never sent. A candidate on a real
  // interface would make the peer send to that interface's address.
  function onLoopback(line) {
    if (loopbackHost(line)) return line;
    const f = line.split(" ");
    const wildcard = f.length >= 8 && f[2].toLowerCase() === "udp" && f[6] === "typ" &&
                     f[7] === "host" && /^\d+\.\d+\.\d+\.\d+$/.test(f[4]) &&
                     / network-cost 999( |$)/.test(line);
    if (!wildcard) return null;
    f[4] = "127.0.0.1";
    return f.join(" ");
  }

  // The session description without the candidates that are not loopback hosts; returns the
  // description and how many it dropped.
  function keepLoopback(sdp) {
    let dropped = 0;
    const lines = sdp.split("\r\n").filter((l) => {
      if (!l.startsWith("a=candidate:") || loopbackHost(l)) return true;
      dropped++;
      return false;
    });
    return { sdp: lines.join("\r\n"), dropped };
  }

  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // promise, or a rejection with what once ms have passed.
  function withLimit(promise, ms, what) {
    let timer;
    const limit = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} not within ${ms} ms`)), ms);
    });
    return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
  }

  // One connection to the signalling hub, registered under a peer ID.
  class Signaling {
    constructor(url, token, peerId) {
      const u = new URL(url);
      u.searchParams.set("access_token", token);
      this.url = u.toString();
      this.peerId = peerId;
      this.handlers = new Map();
      this.pending = new Map();  // invocation ID -> {resolve, reject}
      this.nextId = 0;
      this.errors = [];  // the texts of the "error" invocations the hub sent
      this.on("error", (why) => this.errors.push(why));
    }

    on(target, handler) {
      this.handlers.set(target, handler);
    }

    // Opens the socket, does the handshake and registers; rejects when any of it fails.
    async open(timeoutMs) {
      this.ws = new WebSocket(this.url);
      let handshaken;
      const handshake = new Promise((resolve, reject) => {
        handshaken = { resolve, reject };
        this.ws.onerror = () => reject(new Error("signalling socket failed"));
        this.ws.onclose = (e) => reject(new Error(`signalling socket closed (${e.code})`));
      });
      this.ws.onopen = () => this.ws.send(HANDSHAKE);
      this.ws.onmessage = (e) => {
        for (const part of String(e.data).split(SEPARATOR)) {
          if (!part.trim()) continue;
          let record;
          try {
            record = JSON.parse(part);
          } catch {
            continue;
          }
          if (handshaken) {
            const h = handshaken;
            handshaken = null;
            if (record.error) h.reject(new Error(`handshake refused: ${record.error}`));
            else h.resolve();
            continue;
          }
          this.receive(record);
        }
      };
      await withLimit(handshake, timeoutMs, "signalling handshake");
      await withLimit(this.call("registerClient", this.peerId), timeoutMs, "registration");
    }

    receive(record) {
      if (record.type === TYPE_COMPLETION) {
        const p = this.pending.get(record.invocationId);
        this.pending.delete(record.invocationId);
        if (p && record.error) p.reject(new Error(record.error));
        else if (p) p.resolve();
      } else if (record.type === TYPE_INVOCATION) {
        const handler = this.handlers.get(record.target);
        const args = Array.isArray(record.arguments) ? record.arguments : [];
        if (handler) handler(...args);
      }
    }

    // Sends an invocation and does not wait.
    invoke(target, argument) {
      this.ws.send(JSON.stringify({ type: TYPE_INVOCATION, target, arguments: [argument] }) +
                   SEPARATOR);
    }

    // Sends an invocation with an ID and resolves once the hub completed it.
    call(target, argument) {
      const invocationId = `${target}-${++this.nextId}`;
      const done = new Promise((resolve, reject) => {
        this.pending.set(invocationId, { resolve, reject });
      });
      this.ws.send(JSON.stringify({ type: TYPE_INVOCATION, target, arguments: [argument],
                                    invocationId }) + SEPARATOR);
      return done;
    }

    close() {
      if (this.ws) this.ws.close();
    }
  }

  // Wires a peer connection to the hub for one remote peer: local candidates go out (loopback
  // hosts only), remote ones come in once the remote description is set.
  class Wiring {
    constructor(pc, signaling, remotePeerId, channelId, counts) {
      this.pc = pc;
      this.remoteSet = false;
      this.queued = [];
      this.counts = counts;
      pc.onicecandidate = (e) => {
        if (!e.candidate || !e.candidate.candidate) return;
        const line = onLoopback(e.candidate.candidate);
        if (!line) {
          counts.local_candidates_dropped++;
          return;
        }
        counts.local_candidates_sent++;
        signaling.invoke("exchangeIceCandidate", withChannel({
          targetPeerId: remotePeerId,
          iceCandidate: { candidate: line,
                          sdpMLineIndex: e.candidate.sdpMLineIndex ?? null,
                          sdpMid: e.candidate.sdpMid ?? null },
        }, channelId));
      };
    }

    async setRemote(type, sdp) {
      const kept = keepLoopback(sdp);
      this.counts.remote_candidates_dropped += kept.dropped;
      await this.pc.setRemoteDescription({ type, sdp: kept.sdp });
      this.remoteSet = true;
      for (const c of this.queued.splice(0)) await this.add(c);
    }

    async candidate(c) {
      if (!c || !c.candidate) return;
      if (!loopbackHost(c.candidate)) {
        this.counts.remote_candidates_dropped++;
        return;
      }
      if (!this.remoteSet) this.queued.push(c);
      else await this.add(c);
    }

    async add(c) {
      try {
        await this.pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.sdpMid,
                                        sdpMLineIndex: c.sdpMLineIndex });
        this.counts.remote_candidates_added++;
      } catch (e) {
        this.counts.remote_candidates_refused++;
      }
    }
  }

  function withChannel(argument, channelId) {
    if (channelId) argument.channelId = channelId;
    return argument;
  }

  function newCounts() {
    return { local_candidates_sent: 0, local_candidates_dropped: 0,
             remote_candidates_added: 0, remote_candidates_dropped: 0,
             remote_candidates_refused: 0 };
  }

  async function inboundVideo(pc) {
    const stats = await pc.getStats();
    for (const s of stats.values()) {
      if (s.type === "inbound-rtp" && s.kind === "video") return s;
    }
    return null;
  }

  // The candidate pairs ICE tried: [{"local","remote","state","nominated","requests_sent"}],
  // the addresses as "ip:port"; and the selected one's addresses.
  async function candidatePairs(pc) {
    const stats = await pc.getStats();
    const where = (id) => {
      const c = stats.get(id);
      return c ? `${c.address}:${c.port}` : null;
    };
    const pairs = [];
    let selected = null;
    for (const s of stats.values()) {
      if (s.type === "candidate-pair") {
        pairs.push({ local: where(s.localCandidateId), remote: where(s.remoteCandidateId),
                     state: s.state, nominated: !!s.nominated,
                     requests_sent: s.requestsSent || 0 });
      }
      if (s.type === "transport" && s.selectedCandidatePairId) {
        const p = stats.get(s.selectedCandidatePairId);
        if (p) selected = { local: where(p.localCandidateId), remote: where(p.remoteCandidateId) };
      }
    }
    return { pairs, selected };
  }

  async function runViewer(o) {
    const report = {
      peer_id: o.peer_id, refused: false, answered_ms: null, first_frame_ms: null,
      first_frame_by: null, video_width: 0, video_height: 0, frames_decoded: [],
      connection_state: "new", connection_states: [], video_track: false, audio_track: false,
      signaling_errors: [], error: null, candidate_pairs: [], selected_pair: null,
      answer_sdp: null, video_stream_ids: [], ...newCounts(),
    };
    let offeredAt = null;
    const since = () => Math.round(performance.now() - offeredAt);
    const signaling = new Signaling(o.signaling_url, o.token, o.peer_id);
    const pc = new RTCPeerConnection({ iceServers: [] });
    const video = document.createElement("video");
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    document.body.appendChild(video);
    let firstFrame;
    const framed = new Promise((resolve) => { firstFrame = resolve; });
    const sawFrame = (by, width, height) => {
      if (report.first_frame_ms !== null || offeredAt === null) return;
      report.first_frame_ms = since();
      report.first_frame_by = by;
      report.video_width = width;
      report.video_height = height;
      firstFrame();
    };
    let answered;
    const answer = new Promise((resolve) => { answered = resolve; });
    try {
      await signaling.open(o.answer_timeout_ms);
      // The hub could not deliver the offer: no answer is coming.
      signaling.on("error", (why) => {
        signaling.errors.push(why);
        answered(null);
      });
      const wiring = new Wiring(pc, signaling, o.target_peer_id, o.channel_id, report);
      pc.onconnectionstatechange = () => {
        report.connection_states.push([since(), pc.connectionState]);
      };
      pc.ontrack = (e) => {
        if (e.track.kind === "audio") {
          report.audio_track = true;
          return;
        }
        report.video_track = true;
        report.video_stream_ids = e.streams.map((m) => m.id);
        video.srcObject = new MediaStream([e.track]);
        video.play().catch(() => {});
        video.requestVideoFrameCallback((now, meta) => {
          sawFrame("requestVideoFrameCallback", meta.width, meta.height);
        });
      };
      signaling.on("exchangeSdp", (m) => {
        if (!m || m.sourcePeerId !== o.target_peer_id || !m.sdp || m.sdp.type !== "answer") {
          return;
        }
        wiring.setRemote("answer", m.sdp.sdp).then(() => {
          report.answered_ms = since();
          report.answer_sdp = pc.remoteDescription ? pc.remoteDescription.sdp : null;
          answered(true);
        }, (e) => {
          report.error = `answer not applied: ${e.message}`;
          answered(false);
        });
      });
      signaling.on("exchangeIceCandidate", (m) => {
        if (m && m.sourcePeerId === o.target_peer_id) wiring.candidate(m.iceCandidate);
      });
      pc.addTransceiver("video", { direction: "recvonly" });
      pc.addTransceiver("audio", { direction: "recvonly" });
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      offeredAt = performance.now();
      signaling.invoke("exchangeSdp", withChannel({
        targetPeerId: o.target_peer_id, sdp: { sdp: offer.sdp, type: "offer" },
      }, o.channel_id));

      const gotAnswer = await Promise.race([answer, delay(o.answer_timeout_ms).then(() => null)]);
      if (gotAnswer === null) {
        report.refused = true;
        return report;
      }
      if (!gotAnswer) return report;

      let watching = true;
      const sampler = (async () => {
        while (watching) {
          const s = await inboundVideo(pc);
          if (s) {
            report.frames_decoded.push([since(), s.framesDecoded || 0]);
            if ((s.framesDecoded || 0) > 0) {
              sawFrame("getStats", s.frameWidth || 0, s.frameHeight || 0);
            }
          }
          await delay(o.stats_interval_ms);
        }
      })();
      await Promise.race([framed, delay(o.first_frame_timeout_ms)]);
      await delay(o.watch_ms);
      watching = false;
      await sampler;
      const s = await inboundVideo(pc);
      if (s) report.frames_decoded.push([since(), s.framesDecoded || 0]);
      const ice = await candidatePairs(pc);
      report.candidate_pairs = ice.pairs;
      report.selected_pair = ice.selected;
      if (video.videoWidth) {
        report.video_width = video.videoWidth;
        report.video_height = video.videoHeight;
      }
      return report;
    } catch (e) {
      report.error = e.message;
      return report;
    } finally {
      report.connection_state = pc.connectionState;
      report.signaling_errors = signaling.errors;
      // Left open, the connection ends as a browser ends it when the page goes away.
      if (!o.keep_open) {
        pc.close();
        signaling.close();
        video.remove();
      }
    }
  }

  const answerer = { offers: [], errors: [], counts: newCounts() };

  async function runAnswerer(o) {
    const canvas = document.createElement("canvas");
    canvas.width = o.width;
    canvas.height = o.height;
    document.body.appendChild(canvas);
    const g = canvas.getContext("2d");
    let n = 0;
    setInterval(() => {
      g.fillStyle = `hsl(${(n * 7) % 360} 80% 50%)`;
      g.fillRect(0, 0, o.width, o.height);
      g.fillStyle = "#fff";
      g.font = `${Math.max(12, o.height >> 3)}px sans-serif`;
      g.fillText(String(n++), 10, o.height >> 1);
    }, 1000 / o.fps);
    const stream = canvas.captureStream(o.fps);
    const audio = new AudioContext();
    const tone = audio.createOscillator();
    const sink = audio.createMediaStreamDestination();
    tone.connect(sink);
    tone.start();
    const tracks = [...stream.getVideoTracks(), ...sink.stream.getAudioTracks()];

    const signaling = new Signaling(o.signaling_url, o.token, o.peer_id);
    answerer.errors = signaling.errors;
    const peers = new Map();  // viewer's peer ID -> Wiring
    signaling.on("exchangeSdp", async (m) => {
      if (!m || !m.sdp || m.sdp.type !== "offer") return;
      answerer.offers.push({ source_peer_id: m.sourcePeerId, channel_id: m.channelId });
      const old = peers.get(m.sourcePeerId);
      if (old) old.pc.close();
      const pc = new RTCPeerConnection({ iceServers: [] });
      const wiring = new Wiring(pc, signaling, m.sourcePeerId, m.channelId, answerer.counts);
      peers.set(m.sourcePeerId, wiring);
      await wiring.setRemote("offer", m.sdp.sdp);
      for (const t of tracks) pc.addTrack(t, stream);
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      signaling.invoke("exchangeSdp", withChannel({
        targetPeerId: m.sourcePeerId, sdp: { sdp: answer.sdp, type: "answer" },
      }, m.channelId));
    });
    signaling.on("exchangeIceCandidate", (m) => {
      const wiring = m && peers.get(m.sourcePeerId);
      if (wiring) wiring.candidate(m.iceCandidate);
    });
    await signaling.open(o.register_timeout_ms);
  }

  window.tamblo = {
    runViewer,
    runAnswerer,
    answererReport: () => ({ offers: answerer.offers, signaling_errors: answerer.errors,
                             ...answerer.counts }),
  };
})();
