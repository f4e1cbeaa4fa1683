// The page's one way to the backend. The window host injects its bridge as
// `window.__RUX_IPC__` before the page's script runs:
//   invoke(command, args) -> Promise   resolves with the command's JSON answer,
//                                       rejects with its error (a plain text for
//                                       the program's own commands)
//   transformCallback(fn) -> id         registers a page function the host can call
//   unregisterCallback(id)              forgets it
// The bridge is looked up at every call, never cached, so a test can install a
// stand-in (bridge/mock.js) before or after this module loads.

function hostBridge() {
  const ipc = globalThis.__RUX_IPC__
  if (!ipc || typeof ipc.invoke !== 'function') {
    throw new Error('The window bridge is not available')
  }
  return ipc
}

/** Invokes a backend command or host facility with one argument object. */
export function invoke(command, args = {}) {
  try {
    return Promise.resolve(hostBridge().invoke(command, args ?? {}))
  } catch (error) {
    return Promise.reject(error)
  }
}

/**
 * Listens for a backend event from any source. Resolves with a stop function
 * that removes the handler and tells the host to stop sending the event.
 * The handler receives the event record; its `payload` holds the data.
 */
export async function listen(event, handler) {
  const ipc = hostBridge()
  const callbackId = ipc.transformCallback((record) => handler(record))
  let eventId
  try {
    eventId = await invoke('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: callbackId,
    })
  } catch (error) {
    ipc.unregisterCallback(callbackId)
    throw error
  }
  let stopped = false
  return () => {
    if (stopped) return Promise.resolve()
    stopped = true
    ipc.unregisterCallback(callbackId)
    return invoke('plugin:event|unlisten', { event, eventId }).catch((error) =>
      console.error(`Failed to stop listening for ${event}:`, error),
    )
  }
}

/** The program version text of the application configuration. */
export const appVersion = () => invoke('plugin:app|version', {})

/** Opens a web address with the system's default handler. */
export const openUrl = (url) => invoke('plugin:opener|open_url', { url })

/** Opens a web address through the shell facility. */
export const shellOpen = (path) => invoke('plugin:shell|open', { path })

/** File or folder chooser: a path, a list of paths (multiple) or null. */
export const openDialog = (options) => invoke('plugin:dialog|open', { options })

/** Save-file chooser: the chosen path or null. */
export const saveDialog = (options) => invoke('plugin:dialog|save', { options })

/** Joins path components on the backend side. */
export const joinPath = (paths) => invoke('plugin:path|join', { paths })
