// Store "mirrors": candidate lists of the three mirror kinds and their
// measured response times, loaded in the background at start-up.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invoke } from '../bridge/index.js'

export const MIRROR_KINDS = Object.freeze(['tarvik', 'tools', 'pypi'])

function mirrorEntry(kind) {
  return {
    urlsCmd: `get_${kind}_mirror_urls`,
    latencyCmd: `get_${kind}_mirror_latency_entries`,
    urls: [],
    entries: [],
    selected: '',
    loading_urls: false,
    loading_latency: false,
    last_updated: 0,
  }
}

export const useMirrorsStore = defineStore('mirrors', () => {
  const mirrors = ref(Object.fromEntries(MIRROR_KINDS.map((kind) => [kind, mirrorEntry(kind)])))
  const latency_ttl_ms = ref(900000)

  function getMirror(kind) {
    if (!Object.hasOwn(mirrors.value, kind)) {
      console.error('Unknown mirror type: ' + kind)
      return undefined
    }
    return mirrors.value[kind]
  }

  function ttlValid(time) {
    return time !== 0 && Date.now() - time < latency_ttl_ms.value
  }

  async function updateMirrors(kind) {
    const mirror = getMirror(kind)
    if (!mirror) return
    mirror.loading_urls = true
    let result
    try {
      result = await invoke(mirror.urlsCmd, {})
    } catch (error) {
      console.error('Failed to update ' + kind + ' mirrors:', error)
      mirror.loading_urls = false
      return
    }
    mirror.urls = Array.isArray(result?.mirrors) ? result.mirrors : []
    mirror.selected = typeof result?.selected === 'string' ? result.selected : ''
    mirror.loading_urls = false
    await updateMirrorLatency(kind)
  }

  async function updateMirrorLatency(kind) {
    const mirror = getMirror(kind)
    if (!mirror || ttlValid(mirror.last_updated) || mirror.loading_latency) return
    mirror.loading_latency = true
    try {
      const result = await invoke(mirror.latencyCmd, {})
      mirror.entries = Array.isArray(result?.entries) ? result.entries : []
      mirror.last_updated = Date.now()
    } catch (error) {
      console.error('Failed to compute ' + kind + ' mirror latency:', error)
    } finally {
      mirror.loading_latency = false
    }
  }

  async function bootstrapMirrors() {
    console.log('Bootstrapping mirrors background...')
    for (const kind of MIRROR_KINDS) await updateMirrors(kind)
  }

  function bootstrapMirrorsBackground() {
    bootstrapMirrors().catch((error) => console.error('Background mirror bootstrap failed:', error))
  }

  return {
    mirrors,
    latency_ttl_ms,
    getMirror,
    ttlValid,
    bootstrapMirrorsBackground,
    bootstrapMirrors,
    updateMirrors,
    updateMirrorLatency,
  }
})
