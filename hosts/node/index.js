// The ES module entry: the same objects as require("castbridge"), so that a program that mixes
// import and require gets one CastbridgeError class and one set of connections.
import castbridge from "./index.cjs";

export const {
  CastbridgeError,
  Connection,
  DEFAULT_MEDIA_RECEIVER,
  MediaController,
  connect,
  discover,
  executablePath,
  namespaces,
  watch,
} = castbridge;
