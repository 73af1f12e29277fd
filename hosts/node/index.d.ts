import { EventEmitter } from "node:events";

/** A JSON object as the receiver sent it or as it is sent to the receiver. */
export type JsonObject = { [key: string]: unknown };

export declare const namespaces: {
  readonly connection: "urn:x-cast:com.google.cast.tp.connection";
  readonly heartbeat: "urn:x-cast:com.google.cast.tp.heartbeat";
  readonly receiver: "urn:x-cast:com.google.cast.receiver";
  readonly media: "urn:x-cast:com.google.cast.media";
};

/** The application id of the Default Media Receiver. */
export declare const DEFAULT_MEDIA_RECEIVER: "CC1AD845";

/** Error codes of the program's error event (authentication failures). */
export type AuthenticationErrorCode =
  | "CAST_UNTRUSTED_CERTIFICATE"
  | "CAST_INVALID_AUTHENTICATION"
  | "CAST_AUTHENTICATION_DECLINED"
  | "CAST_AUDIO_ONLY";

/** Reply types that make a request reject. */
export type RejectedReplyType =
  | "INVALID_REQUEST"
  | "LAUNCH_ERROR"
  | "LOAD_FAILED"
  | "LOAD_CANCELLED"
  | "INVALID_PLAYER_STATE";

export type CastbridgeErrorCode =
  | AuthenticationErrorCode
  | RejectedReplyType
  | "REQUEST_TIMEOUT"
  | "CONNECT_TIMEOUT"
  | "CONNECTION_CLOSED"
  | "SESSION_ENDED"
  | "APP_NOT_RUNNING";

export declare class CastbridgeError extends Error {
  constructor(message: string, options?: { code?: string; reply?: JsonObject; cause?: unknown });
  readonly name: "CastbridgeError";
  /** undefined for failures without a code (network, usage, a process that exited). */
  readonly code: CastbridgeErrorCode | undefined;
  /** The receiver's reply, for a request rejected because of its type. */
  readonly reply?: JsonObject;
}

export interface ProcessOptions {
  /** Path of the castbridge executable; default: the one of the platform package. */
  binary?: string;
  /** Arguments put before the program's own (e.g. a wrapper's or a test tool's). */
  args?: string[];
}

export interface DiscoverOptions extends ProcessOptions {
  /** FCast receivers instead of Google Cast ones. */
  fcast?: boolean;
  /** Milliseconds to wait for the program (default 10000); it browses for 3 s. */
  timeout?: number;
}

export interface WatchOptions extends DiscoverOptions {
  /** Milliseconds between the end of one browse and the start of the next (default 0). */
  interval?: number;
}

export interface ConnectOptions extends ProcessOptions {
  /** Milliseconds to wait for the receiver to be authenticated; rejects with CONNECT_TIMEOUT. */
  timeout?: number;
  /** Aborting it before the connection is up ends the program; connect rejects with its reason. */
  signal?: AbortSignal;
}

export interface Receiver {
  id: string;
  /** As the program prints it, DNS escapes (K\195\188che) kept. */
  name: string;
  /** The name as text: escapes decoded, bytes that are not UTF-8 as U+FFFD. */
  displayName: string;
  address: string;
  port: number;
}

export interface WatchEvent {
  kind: "added" | "changed" | "removed";
  receiver: Receiver;
}

export interface Watch extends AsyncIterableIterator<WatchEvent> {
  /** Stops the watch and ends a browse that runs; the iteration then ends. */
  close(): void;
}

export interface RequestOptions {
  /** Milliseconds to wait for the reply (default 10000); 0 or Infinity waits for ever. */
  timeout?: number;
}

export interface Message {
  namespace: string;
  /** The receiver's JSON: an object as a rule, but any JSON value the receiver sent. */
  payload: any;
}

export interface Application {
  appId: string;
  transportId: string;
  sessionId?: string;
  displayName?: string;
  [key: string]: unknown;
}

export interface ReceiverStatus {
  applications?: Application[];
  volume?: { level?: number; muted?: boolean; [key: string]: unknown };
  [key: string]: unknown;
}

export interface MediaStatus {
  mediaSessionId: number;
  playerState?: "IDLE" | "PLAYING" | "PAUSED" | "BUFFERING" | string;
  idleReason?: string;
  currentTime?: number;
  [key: string]: unknown;
}

/** How the program ended: its exit status or signal, and the error of an unclean end. */
export interface End {
  status: number | null;
  signal: string | null;
  error: CastbridgeError | undefined;
}

export interface Track {
  trackId: number;
  type: "TEXT" | "AUDIO" | "VIDEO";
  trackContentId?: string;
  trackContentType?: string;
  subtype?: "SUBTITLES" | "CAPTIONS" | "DESCRIPTIONS" | "CHAPTERS" | "METADATA";
  name?: string;
  language?: string;
  [key: string]: unknown;
}

export interface MediaOptions {
  /** The media's URL (or give contentId). */
  url?: string;
  contentId?: string;
  contentType: string;
  /** Default "BUFFERED". */
  streamType?: "BUFFERED" | "LIVE" | "NONE" | string;
  metadata?: JsonObject;
  tracks?: Track[];
  textTrackStyle?: JsonObject;
}

export interface LoadOptions extends MediaOptions {
  /** Default true. */
  autoplay?: boolean;
  /** Seconds; default 0. */
  currentTime?: number;
  activeTrackIds?: number[];
  customData?: JsonObject;
}

export interface QueueItem extends MediaOptions {
  /** Default true. */
  autoplay?: boolean;
  /** Seconds into the item. */
  startTime?: number;
}

export interface QueueOptions extends RequestOptions {
  /** Default 0. */
  startIndex?: number;
  /** Default "REPEAT_OFF". */
  repeatMode?: "REPEAT_OFF" | "REPEAT_ALL" | "REPEAT_SINGLE" | "REPEAT_ALL_AND_SHUFFLE";
}

/** Returns the castbridge executable of the installed platform package (castbridge.exe on
 * Windows); throws a CastbridgeError naming the package when missing. */
export declare function executablePath(platform?: { platform?: string; arch?: string }): string;

/** Lists the receivers that answer within the program's 3 s browse. */
export declare function discover(options?: DiscoverOptions): Promise<Receiver[]>;

/** Browses again and again; a receiver is removed after two browses without it. */
export declare function watch(options?: WatchOptions): Watch;

/** Starts a relay; resolves once the receiver is authenticated. */
export declare function connect(
  address: string,
  port: number | string,
  options?: ConnectOptions,
): Promise<Connection>;

export interface ConnectionEvents {
  message: (message: Message) => void;
  /** Fires once: undefined after a clean end, else the error. */
  close: (error: CastbridgeError | undefined) => void;
  /** Every receiver status, requested or broadcast. */
  receiverStatus: (status: ReceiverStatus) => void;
}

export interface MediaControllerEvents {
  /** Every media status, requested or broadcast; null when nothing is loaded. */
  status: (status: MediaStatus | null) => void;
  /** The application stopped or closed its session; commands now fail with SESSION_ENDED. */
  ended: () => void;
}

export declare class Connection extends EventEmitter {
  private constructor();
  /** The local address of the TCP connection, from the "connected" event. */
  readonly localAddress: string;
  /** The mediaSessionId of the last MEDIA_STATUS seen on this connection. */
  readonly mediaSessionId: number | undefined;
  /** True once the program has exited. */
  readonly closed: boolean;

  /** Sends a command and resolves with the payload of the reply carrying its requestId. */
  request(
    namespace: string,
    destination: string,
    payload: JsonObject,
    options?: RequestOptions,
  ): Promise<JsonObject>;
  /** Sends a command and awaits nothing; returns its request id. */
  send(namespace: string, destination: string, payload: JsonObject): number;
  /** Calls listener for the messages of one namespace; returns the function that unsubscribes. */
  subscribe(namespace: string, listener: (message: Message) => void): () => void;

  receiverStatus(options?: RequestOptions): Promise<ReceiverStatus>;
  /** level from 0 to 1. */
  setVolume(level: number, options?: RequestOptions): Promise<ReceiverStatus>;
  setMuted(muted: boolean, options?: RequestOptions): Promise<ReceiverStatus>;
  /** Launches the Default Media Receiver (or appId) and opens its virtual connection. */
  launchMedia(options?: RequestOptions & { appId?: string }): Promise<MediaController>;
  /** Attaches to the running Default Media Receiver (or appId) without launching it;
   * rejects with APP_NOT_RUNNING when none runs. */
  joinMedia(options?: RequestOptions & { appId?: string }): Promise<MediaController>;
  /** Ends standard input and resolves with how the program ended; never rejects. */
  close(): Promise<End>;

  on<K extends keyof ConnectionEvents>(event: K, listener: ConnectionEvents[K]): this;
  once<K extends keyof ConnectionEvents>(event: K, listener: ConnectionEvents[K]): this;
  off<K extends keyof ConnectionEvents>(event: K, listener: ConnectionEvents[K]): this;
  addListener<K extends keyof ConnectionEvents>(event: K, listener: ConnectionEvents[K]): this;
  removeListener<K extends keyof ConnectionEvents>(event: K, listener: ConnectionEvents[K]): this;
  prependListener<K extends keyof ConnectionEvents>(event: K, listener: ConnectionEvents[K]): this;
  prependOnceListener<K extends keyof ConnectionEvents>(event: K, listener: ConnectionEvents[K]): this;
}

export declare class MediaController extends EventEmitter {
  private constructor();
  readonly application: Application;
  readonly transportId: string;
  readonly sessionId: string | undefined;
  readonly mediaSessionId: number | undefined;
  /** True once the application stopped or closed its session. */
  readonly ended: boolean;

  load(media: LoadOptions, options?: RequestOptions): Promise<MediaStatus | null>;
  queueLoad(items: QueueItem[], options?: QueueOptions): Promise<MediaStatus | null>;
  queueNext(options?: RequestOptions): Promise<MediaStatus | null>;
  queuePrevious(options?: RequestOptions): Promise<MediaStatus | null>;
  play(options?: RequestOptions): Promise<MediaStatus | null>;
  pause(options?: RequestOptions): Promise<MediaStatus | null>;
  /** Seconds from the start. */
  seek(currentTime: number, options?: RequestOptions): Promise<MediaStatus | null>;
  stop(options?: RequestOptions): Promise<MediaStatus | null>;
  status(options?: RequestOptions): Promise<MediaStatus | null>;
  /** Stops the application for every sender; resolves with the receiver's status. */
  stopApp(options?: RequestOptions): Promise<ReceiverStatus>;

  on<K extends keyof MediaControllerEvents>(event: K, listener: MediaControllerEvents[K]): this;
  once<K extends keyof MediaControllerEvents>(event: K, listener: MediaControllerEvents[K]): this;
  off<K extends keyof MediaControllerEvents>(event: K, listener: MediaControllerEvents[K]): this;
  addListener<K extends keyof MediaControllerEvents>(event: K, listener: MediaControllerEvents[K]): this;
  removeListener<K extends keyof MediaControllerEvents>(event: K, listener: MediaControllerEvents[K]): this;
  prependListener<K extends keyof MediaControllerEvents>(event: K, listener: MediaControllerEvents[K]): this;
  prependOnceListener<K extends keyof MediaControllerEvents>(event: K, listener: MediaControllerEvents[K]): this;
}
