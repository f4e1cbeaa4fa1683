// The event streams the backend's own tests record as the page receives
// them (tests/fixtures/streams/*.json, checked by those tests against what
// the backend sends): each is the command's answer and the events of the
// run, in order, as [event name, payload].
import { readFileSync } from 'node:fs'
import { fileURLToPath, URL as FileURL } from 'node:url'

/** The recording `name`: { answer: { resolved } or { rejected }, events: [[name, payload], …] }. */
export function recordedStream(name) {
  // Node's own URL: the page's test environment has one of its own.
  const file = fileURLToPath(new FileURL(`../../fixtures/streams/${name}.json`, import.meta.url))
  return JSON.parse(readFileSync(file, 'utf8'))
}

/** The recording's installation-progress payloads, in order. */
export function progressPayloads(stream) {
  return stream.events.filter(([event]) => event === 'installation-progress').map(([, payload]) => payload)
}
