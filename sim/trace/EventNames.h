// The trace's event names, each declared once, in the namespace of its area (`event::call` for
// `area::call`). The services that write a line and the readers that look for one (the contract
// checker, the explorer, the tests' support) both name it through here, so that a writer cannot
// rename an event behind its readers' backs; `event_names_test` plays the golden scenarios and
// fails on any name their timelines hold that is not declared here.
//
// What is a name, and what is not:
// - Every fixed text in a line's event column is a name and is declared, whatever its arrow: the
//   platform's operations (`reportNewIncomingCall`), the world's acts ("user taps Answer"), a
//   broken rule's `!!` text ("push completion called twice") and a failure's `✗` text ("time ran
//   out").
// - A name made from a value is declared as its form, the function that makes it
//   (`ui::userTaps("Try again")` makes `user taps "Try again"`), so `isName` knows it too.
// - A message is not a name: a sentence that explains, with values of its own, written where it
//   is found. They are the contract checker's findings (worded as the contract does, in
//   `pack/contract/BridgeRules`), a scenario's `note` lines, and the real engine's set-up errors
//   (a `!!` line in the web area holding the error's own text).
//
// The names are views of static text, so a line can refer to its name without a copy.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sim/trace/TraceText.h"

namespace velto::sim::event {

// "setOpaque called off the main thread", in the area of the operation.
inline std::string calledOffMainThread(std::string_view operation) {
  return std::string(operation) + " called off the main thread";
}
inline constexpr std::string_view kOffMainThreadSuffix = " called off the main thread";

namespace app {
inline constexpr std::string_view didFinishLaunchingWithOptions = "didFinishLaunchingWithOptions";
inline constexpr std::string_view didFinishLaunchingWithOptionsReturned =
    "didFinishLaunchingWithOptions returned";

inline constexpr std::array all{
    didFinishLaunchingWithOptions,
    didFinishLaunchingWithOptionsReturned,
};
}  // namespace app

namespace audio {
inline constexpr std::string_view setCategory = "setCategory";
inline constexpr std::string_view setUpWillFail = "audio set-up will fail";
inline constexpr std::string_view setUpWorksAgain = "audio set-up works again";

inline constexpr std::array all{
    setCategory,
    setUpWillFail,
    setUpWorksAgain,
};
}  // namespace audio

namespace bundle {
inline constexpr std::string_view identifierIs = "bundle identifier is";
inline constexpr std::string_view noIdentifier = "bundle has no identifier";
inline constexpr std::string_view infoValueIs = "bundle info value is";
inline constexpr std::string_view infoValueRemoved = "bundle info value removed";

inline constexpr std::array all{
    identifierIs,
    noIdentifier,
    infoValueIs,
    infoValueRemoved,
};
}  // namespace bundle

namespace call {
// The app's calls.
inline constexpr std::string_view makeProvider = "makeProvider";
inline constexpr std::string_view setDelegate = "setDelegate";
inline constexpr std::string_view reportNewIncomingCall = "reportNewIncomingCall";
inline constexpr std::string_view reportCallWithUUID = "reportCallWithUUID";
// A call action's completions.
inline constexpr std::string_view fulfill = "fulfill";
inline constexpr std::string_view fail = "fail";
// The system's callbacks.
inline constexpr std::string_view reportNewIncomingCallCompletion =
    "reportNewIncomingCall completion";
inline constexpr std::string_view performAnswerCallAction = "performAnswerCallAction";
inline constexpr std::string_view performEndCallAction = "performEndCallAction";
inline constexpr std::string_view providerDidReset = "providerDidReset";
inline constexpr std::string_view timedOutPerformingAction = "timedOutPerformingAction";
// The user and the system.
inline constexpr std::string_view userTapsAnswer = "user taps Answer";
inline constexpr std::string_view userTapsDecline = "user taps Decline";
inline constexpr std::string_view userTapsEnd = "user taps End";
inline constexpr std::string_view systemWillRefuseNextCall = "system will refuse the next call";
inline constexpr std::string_view systemResetsProvider = "system resets the call provider";
inline constexpr std::string_view systemEndsCallsOfEndedApp =
    "system ends the calls of the ended app";
inline constexpr std::string_view systemTimesOutActionsAfter = "system times out actions after";
inline constexpr std::string_view systemAnswersReportsAfter =
    "system answers new-call reports after";
// A callback with no delegate to take it; its `callback` field names the callback.
inline constexpr std::string_view systemHasNobodyToTell = "system has nobody to tell";
// Broken rules.
inline constexpr std::string_view actionCompletedTwice = "action completed twice";

inline constexpr std::array all{
    makeProvider,
    setDelegate,
    reportNewIncomingCall,
    reportCallWithUUID,
    fulfill,
    fail,
    reportNewIncomingCallCompletion,
    performAnswerCallAction,
    performEndCallAction,
    providerDidReset,
    timedOutPerformingAction,
    userTapsAnswer,
    userTapsDecline,
    userTapsEnd,
    systemWillRefuseNextCall,
    systemResetsProvider,
    systemEndsCallsOfEndedApp,
    systemTimesOutActionsAfter,
    systemAnswersReportsAfter,
    systemHasNobodyToTell,
    actionCompletedTwice,
};
}  // namespace call

namespace page {
inline constexpr std::string_view runsScript = "page runs script";
inline constexpr std::string_view scriptNotRun = "page script not run";
inline constexpr std::string_view screenshot = "page screenshot";
inline constexpr std::string_view noPicture = "page has no picture";
inline constexpr std::string_view screenshotNotTaken = "screenshot not taken";

inline constexpr std::array all{
    runsScript, scriptNotRun, screenshot, noPicture, screenshotNotTaken,
};
}  // namespace page

namespace push {
// The app's calls.
inline constexpr std::string_view makeRegistry = "makeRegistry";
inline constexpr std::string_view setDelegate = "setDelegate";
inline constexpr std::string_view setDesiredPushTypes = "setDesiredPushTypes";
inline constexpr std::string_view completion = "push completion";
// The registry's callbacks.
inline constexpr std::string_view didUpdatePushCredentials = "didUpdatePushCredentials";
inline constexpr std::string_view didInvalidatePushTokenForType = "didInvalidatePushTokenForType";
inline constexpr std::string_view didReceiveIncomingPush = "didReceiveIncomingPush";
// The push service and the network.
inline constexpr std::string_view serviceIssuesNewToken = "push service issues a new token";
inline constexpr std::string_view serviceInvalidatesToken = "push service invalidates the token";
inline constexpr std::string_view voipPushArrives = "VoIP push arrives";
inline constexpr std::string_view voipPushDropped = "VoIP push dropped";
inline constexpr std::string_view voipPushKept = "VoIP push kept";
inline constexpr std::string_view keptVoipPushDelivered = "kept VoIP push delivered";
inline constexpr std::string_view waitingPushesDropped = "waiting pushes dropped";
inline constexpr std::string_view phoneBackOnService = "phone is back on the push service";
inline constexpr std::string_view phoneLeavesService = "phone leaves the push service";
inline constexpr std::string_view endpointListening = "push endpoint listening";
inline constexpr std::string_view requestRefused = "push request refused";
// Broken rules.
inline constexpr std::string_view completionCalledTwice = "push completion called twice";
inline constexpr std::string_view completionBeforeReport =
    "push completion called before the push was reported as a call";
inline constexpr std::string_view completionNotCalledInTime =
    "push completion was not called in time";
inline constexpr std::string_view notReportedAsCall =
    "VoIP push was not reported as a new incoming call";

inline constexpr std::array all{
    makeRegistry,
    setDelegate,
    setDesiredPushTypes,
    completion,
    didUpdatePushCredentials,
    didInvalidatePushTokenForType,
    didReceiveIncomingPush,
    serviceIssuesNewToken,
    serviceInvalidatesToken,
    voipPushArrives,
    voipPushDropped,
    voipPushKept,
    keptVoipPushDelivered,
    waitingPushesDropped,
    phoneBackOnService,
    phoneLeavesService,
    endpointListening,
    requestRefused,
    completionCalledTwice,
    completionBeforeReport,
    completionNotCalledInTime,
    notReportedAsCall,
};
}  // namespace push

namespace system {
inline constexpr std::string_view userOpensApp = "user opens the app";
inline constexpr std::string_view launchApp = "launch app";
inline constexpr std::string_view launchAppInBackground = "launch app in the background";
inline constexpr std::string_view appEntersForeground = "app enters the foreground";
inline constexpr std::string_view appTerminated = "app terminated";
// What a scenario's `end app` and `launch app` say when there is nothing to do.
inline constexpr std::string_view nothingToEnd = "app is not running: nothing to end";
inline constexpr std::string_view nothingToLaunch = "app is running: nothing to launch";
// Failures and broken rules.
inline constexpr std::string_view timeRanOut = "time ran out";
inline constexpr std::string_view noAppToLaunch = "no app to launch";
inline constexpr std::string_view noApplicationToHand = "no application to hand the app";

inline constexpr std::array all{
    userOpensApp,  launchApp,           launchAppInBackground, appEntersForeground,
    appTerminated, nothingToEnd,        nothingToLaunch,       timeRanOut,
    noAppToLaunch, noApplicationToHand,
};
}  // namespace system

namespace timer {
inline constexpr std::string_view scheduledTimer = "scheduledTimer";
inline constexpr std::string_view invalidate = "invalidate";
inline constexpr std::string_view fired = "fired";
inline constexpr std::string_view willNeverFire = "timer will never fire";

inline constexpr std::array all{
    scheduledTimer,
    invalidate,
    fired,
    willNeverFire,
};
}  // namespace timer

namespace ui {
// The app's calls.
inline constexpr std::string_view makeWindow = "makeWindow";
inline constexpr std::string_view makeView = "makeView";
inline constexpr std::string_view setRootViewController = "setRootViewController";
inline constexpr std::string_view setOverrideUserInterfaceStyle = "setOverrideUserInterfaceStyle";
inline constexpr std::string_view makeKeyAndVisible = "makeKeyAndVisible";
inline constexpr std::string_view setView = "setView";
inline constexpr std::string_view present = "present";
inline constexpr std::string_view presentAlert = "present alert";
inline constexpr std::string_view presentRefused = "present refused";
inline constexpr std::string_view openURL = "openURL";
// The platform's callbacks.
inline constexpr std::string_view loadView = "loadView";
inline constexpr std::string_view presentCompletion = "present completion";
inline constexpr std::string_view openURLCompletion = "openURL completion";
inline constexpr std::string_view alertAction = "alert action";
// The screen and the user.
inline constexpr std::string_view windowShowsRootView = "window shows its root view";
// `user taps "Try again"`: the user taps an alert's button.
inline std::string userTaps(std::string_view button) {
  return "user taps \"" + std::string(button) + "\"";
}
inline constexpr std::string_view kUserTapsPrefix = "user taps \"";

inline constexpr std::array all{
    makeWindow,
    makeView,
    setRootViewController,
    setOverrideUserInterfaceStyle,
    makeKeyAndVisible,
    setView,
    present,
    presentAlert,
    presentRefused,
    openURL,
    loadView,
    presentCompletion,
    openURLCompletion,
    alertAction,
    windowShowsRootView,
};
}  // namespace ui

namespace web {
// The web view's and the content controller's calls by the app.
inline constexpr std::string_view makeWebView = "makeWebView";
inline constexpr std::string_view setOpaque = "setOpaque";
inline constexpr std::string_view setBackgroundColor = "setBackgroundColor";
inline constexpr std::string_view scrollViewSetBackgroundColor = "scrollView setBackgroundColor";
inline constexpr std::string_view setTintColor = "setTintColor";
inline constexpr std::string_view setNavigationDelegate = "setNavigationDelegate";
inline constexpr std::string_view setAllowsBackForwardNavigationGestures =
    "setAllowsBackForwardNavigationGestures";
inline constexpr std::string_view loadRequest = "loadRequest";
inline constexpr std::string_view callAsyncJavaScript = "callAsyncJavaScript";
inline constexpr std::string_view evaluateJavaScript = "evaluateJavaScript";
inline constexpr std::string_view decisionAllow = "decision allow";
inline constexpr std::string_view decisionCancel = "decision cancel";
inline constexpr std::string_view addScriptMessageHandler = "addScriptMessageHandler";
inline constexpr std::string_view removeScriptMessageHandlerForName =
    "removeScriptMessageHandlerForName";
// The callbacks to the app.
inline constexpr std::string_view decidePolicyForNavigationAction =
    "decidePolicyForNavigationAction";
inline constexpr std::string_view didStartProvisionalNavigation = "didStartProvisionalNavigation";
inline constexpr std::string_view didFailProvisionalNavigation = "didFailProvisionalNavigation";
inline constexpr std::string_view webViewWebContentProcessDidTerminate =
    "webViewWebContentProcessDidTerminate";
inline constexpr std::string_view didReceiveScriptMessage = "didReceiveScriptMessage";
inline constexpr std::string_view scriptResult = "script result";
// "didStartProvisionalNavigation (no navigation delegate)": a callback the view has no delegate
// for.
inline std::string withoutNavigationDelegate(std::string_view callback) {
  return std::string(callback) + " (no navigation delegate)";
}
inline constexpr std::string_view kNoDelegateSuffix = " (no navigation delegate)";
// The front: what the page and the world do.
inline constexpr std::string_view pageLoaded = "page loaded";
// The main document committed with a status outside 2xx (a failure line).
inline constexpr std::string_view pageAnsweredWithError = "page answered with an error";
inline constexpr std::string_view pageConsole = "page console";
inline constexpr std::string_view subframeConsole = "subframe console";
inline constexpr std::string_view pageError = "page error";
inline constexpr std::string_view subframeError = "subframe error";
inline constexpr std::string_view pageNavigates = "page navigates";
inline constexpr std::string_view pagePostsMessage = "page posts message";
inline constexpr std::string_view pageServed = "page served";
inline constexpr std::string_view scriptFinishedNoResult = "script finished (no result asked for)";
inline constexpr std::string_view allowedNoDelegate = "allowed (no navigation delegate)";
inline constexpr std::string_view nothingToLoad = "nothing to load (no URL)";
inline constexpr std::string_view messageDroppedNoHandler = "message dropped (no handler)";
inline constexpr std::string_view messageDroppedNoPage = "message dropped (no page)";
inline constexpr std::string_view noWebView = "no web view";
inline constexpr std::string_view userTapsLink = "user taps link";
inline constexpr std::string_view networkGoesOffline = "network goes offline";
inline constexpr std::string_view networkBackOnline = "network is back online";
inline constexpr std::string_view networkLatency = "network latency";
inline constexpr std::string_view hostNoLongerResolves = "host no longer resolves";
inline constexpr std::string_view nextLoadWillFail = "next load will fail";
inline constexpr std::string_view contentProcessEnds = "web content process ends";
// A page a run serves that no load used (a failure line).
inline constexpr std::string_view pageNeverLoaded = "page never loaded";
// Broken rules.
inline constexpr std::string_view makeWebViewWithoutConfiguration =
    "makeWebView without a configuration";
inline constexpr std::string_view decisionHandlerNeverCalled =
    "decision handler released without being called";
inline constexpr std::string_view decisionHandlerCalledTwice = "decision handler called twice";
inline constexpr std::string_view handlerNameInUse = "script message handler name already in use";
// The simulated engine.
inline constexpr std::string_view newWindowNotOpened = "new window not opened (no UI delegate)";
inline constexpr std::string_view sameDocumentNavigation = "same-document navigation";
inline constexpr std::string_view navigationAbandoned = "navigation abandoned";
inline constexpr std::string_view subframeLoadFailed = "subframe load failed";
inline constexpr std::string_view pageLoadedInSubframe = "page loaded in a subframe";
// The real engine.
inline constexpr std::string_view siteServed = "site served";
// One request of the page's through the proxy, with --network.
inline constexpr std::string_view networkRequest = "network request";
// Requests answered past the bound on those waiting to be shown.
inline constexpr std::string_view networkRequestsNotShown = "network requests not shown";
inline constexpr std::string_view siteNeverRequested = "site never requested";
inline constexpr std::string_view pageNotServed =
    "page not served (the real engine serves with --serve)";
inline constexpr std::string_view loadFailedAfterCommit = "load failed after commit";
inline constexpr std::string_view loadRefused = "load refused";
inline constexpr std::string_view messageDroppedNotJson = "message dropped (its body is not JSON)";
inline constexpr std::string_view notOnRealEngineSubframeTap =
    "not on the real engine: a tap in a subframe";
inline constexpr std::string_view noPage = "no page";
// The tool's look at the page (`page eval`): the value, or the exception; and the failure line
// when there was no page to look at.
inline constexpr std::string_view pageValue = "page value";
inline constexpr std::string_view pageValueNotRead = "page value not read";

inline constexpr std::array all{
    makeWebView,
    setOpaque,
    setBackgroundColor,
    scrollViewSetBackgroundColor,
    setTintColor,
    setNavigationDelegate,
    setAllowsBackForwardNavigationGestures,
    loadRequest,
    callAsyncJavaScript,
    evaluateJavaScript,
    decisionAllow,
    decisionCancel,
    addScriptMessageHandler,
    removeScriptMessageHandlerForName,
    decidePolicyForNavigationAction,
    didStartProvisionalNavigation,
    didFailProvisionalNavigation,
    webViewWebContentProcessDidTerminate,
    didReceiveScriptMessage,
    scriptResult,
    pageLoaded,
    pageAnsweredWithError,
    pageConsole,
    subframeConsole,
    pageError,
    subframeError,
    pageNavigates,
    pagePostsMessage,
    pageServed,
    scriptFinishedNoResult,
    allowedNoDelegate,
    nothingToLoad,
    messageDroppedNoHandler,
    messageDroppedNoPage,
    noWebView,
    userTapsLink,
    networkGoesOffline,
    networkBackOnline,
    networkLatency,
    hostNoLongerResolves,
    nextLoadWillFail,
    contentProcessEnds,
    pageNeverLoaded,
    makeWebViewWithoutConfiguration,
    decisionHandlerNeverCalled,
    decisionHandlerCalledTwice,
    handlerNameInUse,
    newWindowNotOpened,
    sameDocumentNavigation,
    navigationAbandoned,
    subframeLoadFailed,
    pageLoadedInSubframe,
    siteServed,
    networkRequest,
    networkRequestsNotShown,
    siteNeverRequested,
    pageNotServed,
    loadFailedAfterCommit,
    loadRefused,
    messageDroppedNotJson,
    notOnRealEngineSubframeTap,
    noPage,
    pageValue,
    pageValueNotRead,
};
}  // namespace web

// The fixed names of `area` (none for an area that holds only messages, or an unknown one).
inline std::span<const std::string_view> declared(std::string_view area) {
  using Names = std::span<const std::string_view>;
  const std::pair<std::string_view, Names> areas[] = {
      {sim::area::app, app::all},       {sim::area::audio, audio::all},
      {sim::area::bundle, bundle::all}, {sim::area::call, call::all},
      {sim::area::page, page::all},     {sim::area::push, push::all},
      {sim::area::system, system::all}, {sim::area::timer, timer::all},
      {sim::area::ui, ui::all},         {sim::area::web, web::all},
  };
  for (const auto& [name, names] : areas) {
    if (name == area) {
      return names;
    }
  }
  return {};
}

// Whether `text` is a name of `area` declared here: one of its fixed names, or made by one of its
// forms from a declared name or a value.
inline bool isName(std::string_view area, std::string_view text) {
  const auto names = declared(area);
  const auto fixed = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (fixed(text)) {
    return true;
  }
  // An operation of the area called off the main thread.
  if (text.ends_with(kOffMainThreadSuffix)) {
    return !names.empty();
  }
  if (area == sim::area::ui) {
    return text.starts_with(ui::kUserTapsPrefix) && text.size() > ui::kUserTapsPrefix.size() &&
           text.ends_with('"');
  }
  if (area == sim::area::web && text.ends_with(web::kNoDelegateSuffix)) {
    return fixed(text.substr(0, text.size() - web::kNoDelegateSuffix.size()));
  }
  return false;
}

}  // namespace velto::sim::event
