/*
 * Holds the page's side of the bridge as one block of JavaScript text. In it, listen, open and ask
 * all go through invoke, which posts a message to the shell and turns the reply into a resolved or
 * rejected promise. Events take the other way in: deliver looks up the handlers that listen
 * stored, first by event name and then by id. A handler is stored only after the shell has
 * accepted the listen call, so events delivered before that do not reach it.
 */
#include "launcher/src/shell/bridge_script.h"

namespace launcher {

std::string_view bridge_script() {
  // The script returns early when the message handler is absent or the global already exists, so a
  // second run keeps the first run's listeners. Inside deliver, the handlers are copied before the
  // loop, so one may unlisten while an event is being handed out.
  static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.brackenhue;
  if (!channel || window.__BRACKENHUE__) return;
  const post = channel.postMessage.bind(channel);
  const text = (e) => (e && typeof e.message === 'string' ? e.message : String(e));
  const listeners = new Map();
  let nextId = 1;

  function invoke(command, args) {
    let message;
    try {
      message = { command: String(command), args: JSON.stringify(args === undefined ? {} : args) };
    } catch (e) {
      return Promise.reject(text(e));
    }
    return post(message).then(
      (reply) => {
        if (reply && reply.ok === true) return JSON.parse(reply.json);
        throw reply && typeof reply.error === 'string' ? reply.error : 'no answer';
      },
      (e) => {
        throw text(e);
      },
    );
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: handler is not a function');
    const name = String(event);
    return invoke('plugin:event|listen', { event: name }).then(() => {
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(id);
        invoke('plugin:event|unlisten', { event: name, id }).catch(() => {});
      };
    });
  }

  function deliver(name, json) {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(json);
    } catch (e) {
      return;
    }
    for (const [id, handler] of Array.from(set)) {
      try {
        handler({ event: name, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function open(options) {
    return invoke('plugin:dialog|open', options === undefined ? {} : options);
  }

  function ask(message, options) {
    const o = typeof options === 'string' ? { title: options } : options || {};
    return invoke('plugin:dialog|message', {
      message: String(message),
      title: o.title,
      kind: o.kind,
      okLabel: o.okLabel === undefined ? 'Yes' : o.okLabel,
      cancelLabel: o.cancelLabel === undefined ? 'No' : o.cancelLabel,
    }).then((answer) => answer === true);
  }

  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__BRACKENHUE__', fixed(Object.freeze({ invoke, listen, open, ask })));
  Object.defineProperty(window, '__BRACKENHUE_IPC__', fixed(Object.freeze({ deliver })));
})();
)JS";
  // The view points at static storage, so it stays valid for the whole run.
  return kScript;
}

}  // namespace launcher
