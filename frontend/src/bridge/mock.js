// A stand-in for the window host's bridge, for tests: answers commands from
// per-test fixtures, records every call and can send events to the page.
// The browser tests load this file as an init script (without the `export`
// keyword) and call installRuxMock(fixtures) before the page's script runs.
//
// A fixture is either a JSON value (the answer), `{ reject: value }` (the
// call rejects with that value), or a function (args, mock) returning either
// of those or a promise. A command without fixture rejects the way the
// backend does: "Command <name> not found".

export function installRuxMock(fixtures = {}, target = globalThis) {
  const calls = []
  const callbacks = new Map()
  const listeners = new Map() // eventId -> { event, callbackId }
  let nextCallback = 1
  let nextEvent = 1

  const builtins = {
    'plugin:event|listen': (args) => {
      const eventId = nextEvent++
      listeners.set(eventId, { event: args.event, callbackId: args.handler })
      return eventId
    },
    'plugin:event|unlisten': (args) => {
      listeners.delete(args.eventId)
      return null
    },
  }

  function settle(answer) {
    if (answer && typeof answer === 'object' && 'reject' in answer && Object.keys(answer).length === 1) {
      return Promise.reject(answer.reject)
    }
    return Promise.resolve(answer === undefined ? null : answer)
  }

  const mock = {
    calls,
    fixtures,
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() })
      if (command in builtins) return Promise.resolve(builtins[command](args ?? {}))
      if (!(command in mock.fixtures)) return Promise.reject(`Command ${command} not found`)
      const fixture = mock.fixtures[command]
      if (typeof fixture === 'function') {
        try {
          return Promise.resolve(fixture(args ?? {}, mock)).then(settle)
        } catch (error) {
          return Promise.reject(error)
        }
      }
      return settle(JSON.parse(JSON.stringify(fixture ?? null)))
    },
    transformCallback(fn) {
      const id = nextCallback++
      callbacks.set(id, fn)
      return id
    },
    unregisterCallback(id) {
      callbacks.delete(id)
    },
    /** Sends an event to every listener of its name; returns how many got it. */
    emit(event, payload) {
      let delivered = 0
      for (const [eventId, listener] of listeners) {
        const fn = callbacks.get(listener.callbackId)
        if (listener.event === event && fn) {
          fn({ event, id: eventId, payload })
          delivered++
        }
      }
      return delivered
    },
    /** Calls of one command, in order. */
    callsOf(command) {
      return calls.filter((call) => call.command === command)
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event).length
    },
  }
  target.__RUX_IPC__ = mock
  return mock
}
