// The receiver and media calls against the fake receiver's Default Media Receiver: what goes on
// the wire (virtual connections, requestId, mediaSessionId) and what the calls resolve with.
import assert from "node:assert/strict";
import { test } from "node:test";

import { CastbridgeError, DEFAULT_MEDIA_RECEIVER, namespaces } from "../index.js";
import { openConnection } from "./helpers.mjs";

const MOVIE = "http://127.0.0.1:9/movie.mp4";

// Frames the fake receiver got, as [namespace short name, destination, payload].
function wire(receiver) {
  const short = Object.fromEntries(Object.entries(namespaces).map(([k, v]) => [v, k]));
  return receiver
    .frames()
    .filter((f) => f.namespace !== namespaces.heartbeat)
    .map((f) => [short[f.namespace] ?? f.namespace, f.destination, f.payload]);
}

test("a media session from launch to stop", async (t) => {
  const { receiver, conn } = await openConnection(t);

  const status = await conn.receiverStatus();
  assert.ok(Array.isArray(status.applications ?? []));
  const volume = await conn.setVolume(0.4);
  assert.equal(volume.volume.level, 0.4);

  const media = await conn.launchMedia();
  assert.equal(media.application.appId, DEFAULT_MEDIA_RECEIVER);
  assert.equal(typeof media.transportId, "string");
  assert.equal(media.mediaSessionId, undefined);

  const loaded = await media.load({ url: MOVIE, contentType: "video/mp4" });
  assert.equal(loaded.playerState, "PLAYING");
  const sessionId = loaded.mediaSessionId;
  assert.equal(typeof sessionId, "number");
  assert.equal(media.mediaSessionId, sessionId);
  assert.equal(conn.mediaSessionId, sessionId);

  assert.equal((await media.pause()).playerState, "PAUSED");
  assert.equal((await media.play()).playerState, "PLAYING");
  assert.equal((await media.seek(30)).currentTime, 30);
  assert.equal((await media.status()).mediaSessionId, sessionId);
  const stopped = await media.stop();
  assert.deepEqual([stopped.playerState, stopped.idleReason], ["IDLE", "CANCELLED"]);

  await receiver.settled(conn);
  const sent = wire(receiver);
  const T = media.transportId;
  const ids = sent.map(([, , p]) => p.requestId);
  assert.deepEqual(ids, ids.map((_, i) => i + 1), "every command gets the next id");
  const withoutIds = sent.map(([ns, dest, p]) => {
    const { requestId, ...rest } = p;
    return [ns, dest, rest];
  });
  assert.deepEqual(withoutIds, [
    ["connection", "receiver-0", { type: "CONNECT" }],
    ["receiver", "receiver-0", { type: "GET_STATUS" }],
    ["receiver", "receiver-0", { type: "SET_VOLUME", volume: { level: 0.4 } }],
    ["receiver", "receiver-0", { type: "LAUNCH", appId: "CC1AD845" }],
    ["connection", T, { type: "CONNECT" }],
    ["media", T, {
      type: "LOAD",
      media: { contentId: MOVIE, contentType: "video/mp4", streamType: "BUFFERED" },
      autoplay: true,
      currentTime: 0,
    }],
    ["media", T, { type: "PAUSE", mediaSessionId: sessionId }],
    ["media", T, { type: "PLAY", mediaSessionId: sessionId }],
    ["media", T, { type: "SEEK", mediaSessionId: sessionId, currentTime: 30 }],
    ["media", T, { type: "GET_STATUS", mediaSessionId: sessionId }],
    ["media", T, { type: "STOP", mediaSessionId: sessionId }],
  ]);
});

test("load passes its options; a second load starts a new session", async (t) => {
  const { receiver, conn } = await openConnection(t);
  const media = await conn.launchMedia();
  const first = await media.load({ contentId: MOVIE, contentType: "video/mp4", autoplay: false, currentTime: 12, streamType: "LIVE", metadata: { title: "T" } });
  assert.equal(first.playerState, "PAUSED");
  const second = await media.load({ url: `${MOVIE}?2`, contentType: "video/mp4" });
  assert.notEqual(second.mediaSessionId, first.mediaSessionId);
  await media.pause();
  await receiver.settled(conn);
  const loads = wire(receiver).filter(([ns, , p]) => ns === "media").map(([, , p]) => p);
  assert.deepEqual(loads[0].media, { contentId: MOVIE, contentType: "video/mp4", streamType: "LIVE", metadata: { title: "T" } });
  assert.deepEqual([loads[0].autoplay, loads[0].currentTime], [false, 12]);
  assert.equal(loads.at(-1).mediaSessionId, second.mediaSessionId);
});

test("media commands follow the session of a broadcast MEDIA_STATUS", async (t) => {
  const { receiver, conn } = await openConnection(t);
  const media = await conn.launchMedia();
  await media.load({ url: MOVIE, contentType: "video/mp4" });
  // Another sender's LOAD, as the receiver announces it to everyone.
  const broadcast = new Promise((resolve) => conn.on("message", (m) => m.payload.requestId === 0 && m.payload.status?.[0]?.mediaSessionId === 77 && resolve()));
  receiver.sendMessage(namespaces.media, { type: "MEDIA_STATUS", requestId: 0, status: [{ mediaSessionId: 77, playerState: "PLAYING" }] }, { source: media.transportId, destination: "*" });
  await broadcast;
  assert.equal(media.mediaSessionId, 77);
  await assert.rejects(media.pause(), (error) => {
    assert.ok(error instanceof CastbridgeError);
    assert.equal(error.code, "INVALID_REQUEST");
    assert.equal(error.reply.type, "INVALID_REQUEST");
    return true;
  });
  await receiver.settled(conn);
  assert.deepEqual(wire(receiver).at(-1)[2], { type: "PAUSE", mediaSessionId: 77, requestId: 5 });
});

test("calls that cannot be right fail before anything is sent", async (t) => {
  const { receiver, conn } = await openConnection(t);
  const media = await conn.launchMedia();
  await receiver.settled(conn);
  const before = wire(receiver).length;
  const cases = [
    [() => media.play(), CastbridgeError, /PLAY needs a media session/],
    [() => media.pause(), CastbridgeError, /PAUSE needs a media session/],
    [() => media.stop(), CastbridgeError, /STOP needs a media session/],
    [() => media.seek(10), CastbridgeError, /SEEK needs a media session/],
    [() => media.seek(-1), RangeError, /seek/],
    [() => media.seek(Number.NaN), RangeError, /seek/],
    [() => media.load({ contentType: "video/mp4" }), TypeError, /url/],
    [() => media.load({ url: MOVIE }), TypeError, /contentType/],
    [() => conn.setVolume(1.01), RangeError, /volume/],
    [() => conn.setVolume(-0.1), RangeError, /volume/],
    [() => conn.setVolume(Number.NaN), RangeError, /volume/],
    [() => conn.setVolume("0.5"), TypeError, /volume/],
  ];
  for (const [call, kind, message] of cases) {
    await assert.rejects(call(), (error) => error instanceof kind && message.test(error.message));
  }
  await receiver.settled(conn);
  assert.equal(wire(receiver).length, before);
});

test("the receiver's refusals reject with their type", async (t) => {
  const { conn } = await openConnection(t);
  await assert.rejects(conn.launchMedia({ appId: "00000000" }), { code: "LAUNCH_ERROR", message: "LAUNCH_ERROR: NOT_FOUND" });
  await assert.rejects(conn.request(namespaces.receiver, "receiver-0", { type: "REBOOT" }), { code: "INVALID_REQUEST", message: "INVALID_REQUEST: INVALID_COMMAND" });
  const media = await conn.launchMedia();
  await assert.rejects(conn.request(namespaces.media, media.transportId, { type: "LOAD", media: { contentType: "video/mp4" } }), { code: "LOAD_FAILED" });
});
