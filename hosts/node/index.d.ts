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
  | "CONNECTION_CLOSED";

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

export interface Receiver {
  id: string;
  name: string;
  address: string;
  port: number;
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

export interface LoadOptions {
  /** The media's URL (or give contentId). */
  url?: string;
  contentId?: string;
  contentType: string;
  /** Default "BUFFERED". */
  streamType?: "BUFFERED" | "LIVE" | "NONE" | string;
  /** Default true. */
  autoplay?: boolean;
  /** Seconds; default 0. */
  currentTime?: number;
  metadata?: JsonObject;
}

/** Returns the castbridge executable of the installed platform package; throws a CastbridgeError naming it when missing. */
export declare function executablePath(): string;

/** Lists the receivers that answer within the program's 3 s browse. */
export declare function discover(options?: DiscoverOptions): Promise<Receiver[]>;

/** Starts a relay; resolves once the receiver is authenticated. */
export declare function connect(
  address: string,
  port: number | string,
  options?: ProcessOptions,
): Promise<Connection>;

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
  /** Sends a command and awaits nothing. */
  send(namespace: string, destination: string, payload: JsonObject): void;

  receiverStatus(options?: RequestOptions): Promise<ReceiverStatus>;
  /** level from 0 to 1. */
  setVolume(level: number, options?: RequestOptions): Promise<ReceiverStatus>;
  /** Launches the Default Media Receiver (or appId) and opens its virtual connection. */
  launchMedia(options?: RequestOptions & { appId?: string }): Promise<MediaController>;
  /** Ends standard input and waits for the exit; rejects with the error of an unclean end. */
  close(): Promise<void>;

  on(event: "message", listener: (message: Message) => void): this;
  /** Fires once: undefined after a clean end, else the error. */
  on(event: "close", listener: (error: CastbridgeError | undefined) => void): this;
  once(event: "message", listener: (message: Message) => void): this;
  once(event: "close", listener: (error: CastbridgeError | undefined) => void): this;
  off(event: "message", listener: (message: Message) => void): this;
  off(event: "close", listener: (error: CastbridgeError | undefined) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  off(event: string | symbol, listener: (...args: any[]) => void): this;
}

export declare class MediaController {
  private constructor();
  readonly application: Application;
  readonly transportId: string;
  readonly sessionId: string | undefined;
  readonly mediaSessionId: number | undefined;

  load(media: LoadOptions, options?: RequestOptions): Promise<MediaStatus | null>;
  play(options?: RequestOptions): Promise<MediaStatus | null>;
  pause(options?: RequestOptions): Promise<MediaStatus | null>;
  /** Seconds from the start. */
  seek(currentTime: number, options?: RequestOptions): Promise<MediaStatus | null>;
  stop(options?: RequestOptions): Promise<MediaStatus | null>;
  status(options?: RequestOptions): Promise<MediaStatus | null>;
}
