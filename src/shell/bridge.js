// Injected by the shell (GTK or Cocoa alike) before the page's own scripts: the page's one way
// to the core.
// window.vessik.invoke(name, args) answers a Promise of the command's JSON answer, or rejects
// with an Error whose message is the failure text; window.vessik.language is the system's
// language, "zh" or "en", which the shell's own script before this one left in
// window.vessikLanguage. Frozen, so page script cannot replace it.
(() => {
  const language = window.vessikLanguage === "en" ? "en" : "zh";
  delete window.vessikLanguage;
  const handler = window.webkit.messageHandlers.vessik;
  const post = handler.postMessage.bind(handler);
  const asError = (failure) =>
    failure instanceof Error
      ? new Error(failure.message)
      : new Error(typeof failure === "string" ? failure : String(failure));
  // The shell answers with the JSON text of the core's answer, the same on every toolkit.
  const parse = JSON.parse;
  const invoke = (name, args) =>
    new Promise((resolve) =>
      resolve(post({ name: String(name), args: JSON.stringify(args === undefined ? {} : args) })),
    ).then(
      (answer) => parse(answer),
      (failure) => {
        throw asError(failure);
      },
    );
  Object.defineProperty(window, "vessik", {
    value: Object.freeze({ invoke, language }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
