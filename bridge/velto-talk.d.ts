// The bridge between the Velto Vavo app and the service's web page, as TypeScript declarations.
//
// A page on the service host talks to the app by posting messages on the "veltoTalk" channel, and
// the app calls up to four functions that the page defines on `window`. docs/bridge.md tells the
// rules in full; the types here catch the mistakes a compiler can see. Add this file to your
// project (it declares globals: no import needed).

// clang-format lays out TypeScript unions poorly; this file keeps its own layout.
// clang-format off

/**
 * A call identifier: a UUID as 36 characters of text, 32 hexadecimal digits in groups of 8, 4, 4, 4
 * and 12 separated by hyphens, such as "3f2504e0-4f89-41d3-9a0c-0305e82c3301". The app always sends
 * it in lowercase and accepts it in either case.
 */
type VeltoTalkCallId = string;

/** The page is signed in: the app hands it the push registration and any waiting answer. */
interface VeltoTalkRegisterMessage {
  type: 'register';
}

/** Ring a call on the phone's call screen. Accepted only while the app has no call. */
interface VeltoTalkRingMessage {
  type: 'ring';
  id: VeltoTalkCallId;
  /**
   * When the call stops ringing: milliseconds since 1970-01-01 00:00 UTC, as a number (Date.now()
   * plus the ringing time). Must lie in the future; the app rings for 0.1 to 55 seconds.
   */
  expires: number;
  /** A video call. Only the Boolean true counts; absent means an audio call. */
  video?: boolean;
}

/** The page has joined the current call: the ringing deadline stops. */
interface VeltoTalkConnectedMessage {
  type: 'connected';
  id: VeltoTalkCallId;
}

/** The current call ended on the page's side (the user or the other side hung up). */
interface VeltoTalkEndedMessage {
  type: 'ended';
  id: VeltoTalkCallId;
}

/**
 * Every message the app reads. Post it as text: `JSON.stringify(message)`, at most 512 bytes of
 * UTF-8.
 */
type VeltoTalkMessage =
  | VeltoTalkRegisterMessage
  | VeltoTalkRingMessage
  | VeltoTalkConnectedMessage
  | VeltoTalkEndedMessage;

/** The name of the device's push channel, handed to `veltoTalkRegisterDevice`. */
type VeltoTalkPushProvider = 'talk-apns' | 'talk-apns-sandbox' | 'apns' | 'apns-sandbox';

/** An action of the phone's call screen on a call; "end" is the only one. */
type VeltoTalkSystemOperation = 'end';

/** What the page does when the app wakes it for a call; "answer" is the only one. */
type VeltoTalkWakeOperation = 'answer';

/**
 * The app's message channel. The text must be a JSON object: an object posted as it is (without
 * JSON.stringify) arrives as a dictionary and is dropped.
 */
interface VeltoTalkMessageHandler {
  postMessage(text: string): void;
}

interface Window {
  /**
   * The app ends a call: the user tapped End or Decline, nobody answered in time, the call could
   * not be shown, the call screen was reset, the system timed out an action on the call that had
   * not been completed in time, or the app left the screen. Return, or resolve to, the Boolean true when the
   * page hung up; anything else, a throw or a rejection counts as false. The app ends the call on
   * the call screen either way.
   */
  veltoTalkSystemAction?:
      (op: VeltoTalkSystemOperation, id: VeltoTalkCallId) => Promise<boolean> | boolean;

  /**
   * The user tapped Answer on the call screen. Join the call, then return or resolve to the
   * Boolean true; the app holds the answer until then. Anything else (false, "true", 1), a throw,
   * a rejection or a missing function ends the call as failed.
   */
  veltoTalkWakeAction?:
      (op: VeltoTalkWakeOperation, id: VeltoTalkCallId) => Promise<boolean> | boolean;

  /**
   * The device's VoIP push token (lowercase hexadecimal) and its channel's name, for the service's
   * server. Sent after every "register" and whenever the device is handed its token, which may be
   * the same token again (at every launch, for one). The result is ignored.
   */
  veltoTalkRegisterDevice?: (provider: VeltoTalkPushProvider, token: string) => unknown;

  /** The token is no longer valid. The result is ignored. */
  veltoTalkUnregisterDevice?: () => unknown;

  /** Present inside the app; absent in an ordinary browser. */
  webkit?: {messageHandlers: {veltoTalk?: VeltoTalkMessageHandler}};
}
