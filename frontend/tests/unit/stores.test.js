import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installRuxMock } from '../../src/bridge/mock.js'
import { useAppStore } from '../../src/stores/app.js'
import { useWizardStore } from '../../src/stores/wizard.js'
import { useMirrorsStore } from '../../src/stores/mirrors.js'

const linux = () => ({
  get_operating_system: 'linux-debian',
  get_system_arch: 'x86_64',
  cpu_count: 8,
  get_system_info: 'OS: Debian 12 | Architecture: x86_64 | Kernel: 6.1',
  get_app_info: { version: '0.11.1' },
  check_elevated_permissions: true,
})

/** A fixture answer that waits until `release` is called. */
function gate(answer) {
  let release
  const promise = new Promise((resolve) => (release = () => resolve(answer)))
  return { fixture: () => promise, release: () => release() }
}

let mock
beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.useRealTimers()
})

describe('store "app"', () => {
  it('starts with the initial values', () => {
    const app = useAppStore()
    expect(app.$state).toEqual({
      os: 'unknown',
      arch: 'unknown',
      cpuCount: 0,
      additionalSystemInfo: '',
      rux_version: 'unknown',
      prerequisitesChecking: false,
      prerequisitesLastChecked: null,
      prerequisitesStatus: { allOk: false, missing: [] },
      isElevated: false,
      warnings: [],
    })
  })

  it('loads system information one call after the other, then the elevation flag', async () => {
    mock = installRuxMock(linux())
    const app = useAppStore()
    await app.fetchSystemInfo()
    expect(mock.calls.map((c) => c.command)).toEqual([
      'get_operating_system',
      'get_system_arch',
      'cpu_count',
      'get_system_info',
      'get_app_info',
      'check_elevated_permissions',
    ])
    expect(mock.calls.every((c) => JSON.stringify(c.args) === '{}')).toBe(true)
    expect(app.os).toBe('linux')
    expect(app.arch).toBe('x86_64')
    expect(app.cpuCount).toBe(8)
    expect(app.additionalSystemInfo).toBe('OS: Debian 12 | Architecture: x86_64 | Kernel: 6.1')
    expect(app.rux_version).toBe('0.11.1')
    expect(app.isElevated).toBe(true)
  })

  it('keeps every field and skips the elevation check when one call fails', async () => {
    mock = installRuxMock(linux())
    const app = useAppStore()
    await app.fetchSystemInfo()
    mock.fixtures = { ...linux(), get_operating_system: 'linux-fedora', get_system_info: { reject: 'no uname' } }
    mock.calls.length = 0
    await expect(app.fetchSystemInfo()).rejects.toBe('no uname')
    expect(app.os).toBe('linux')
    expect(app.additionalSystemInfo).toBe('OS: Debian 12 | Architecture: x86_64 | Kernel: 6.1')
    expect(mock.callsOf('check_elevated_permissions')).toHaveLength(0)
    expect(mock.callsOf('get_app_info')).toHaveLength(0)
  })

  it('treats a failed elevation check as not elevated', async () => {
    mock = installRuxMock({ check_elevated_permissions: { reject: 'boom' } })
    const app = useAppStore()
    app.isElevated = true
    expect(await app.checkElevatedPermissions()).toBe(false)
    expect(app.isElevated).toBe(false)
  })

  it('loads lazily only what is unknown, and a failed load rejects the getter', async () => {
    mock = installRuxMock(linux())
    const app = useAppStore()
    expect(await app.getOs()).toBe('linux')
    expect(await app.getCpuCount()).toBe(8)
    expect(await app.getRuxVersion()).toBe('0.11.1')
    expect(mock.callsOf('get_operating_system')).toHaveLength(1)

    setActivePinia(createPinia())
    mock = installRuxMock({ ...linux(), cpu_count: { reject: 'no cpus' } })
    await expect(useAppStore().getCpuCount()).rejects.toBe('no cpus')
  })

  it('shows a warning once per id and removes it by id', () => {
    vi.useFakeTimers({ now: 1700000000123 })
    const app = useAppStore()
    expect(app.addWarning({ id: 'w1', title: 'A' })).toBe('w1')
    expect(app.addWarning({ id: 'w1', title: 'B', type: 'info' })).toBe('w1')
    expect(app.addWarning({ type: 'info', title: 'C', message: 'm', dismissible: false })).toBe('1700000000123')
    expect(app.warnings).toEqual([
      { id: 'w1', type: 'warning', title: 'A', message: '', dismissible: true },
      { id: '1700000000123', type: 'info', title: 'C', message: 'm', dismissible: false },
    ])
    app.removeWarning('w1')
    expect(app.warnings.map((w) => w.id)).toEqual(['1700000000123'])
  })

  it('runs one prerequisites check at a time and gives its result to every caller', async () => {
    const answer = gate({ all_ok: false, missing: ['git'], can_verify: true })
    mock = installRuxMock({ check_prerequisites_detailed: answer.fixture })
    vi.useFakeTimers({ now: 5000 })
    const app = useAppStore()
    const first = app.checkPrerequisites()
    const second = app.checkPrerequisites('ignored')
    expect(app.prerequisitesChecking).toBe(true)
    answer.release()
    const expected = { allOk: false, missing: ['git'], canVerify: true, shellFailed: false }
    expect(await first).toEqual(expected)
    expect(await second).toEqual(expected)
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(1)
    expect(app.prerequisitesStatus).toEqual(expected)
    expect(app.prerequisitesLastChecked).toBe(5000)
    expect(app.prerequisitesChecking).toBe(false)

    await app.checkPrerequisites()
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(2)
  })

  it('records a failed check as one that could not verify', async () => {
    mock = installRuxMock({ check_prerequisites_detailed: { reject: 'shell gone' } })
    const app = useAppStore()
    expect(await app.checkPrerequisites()).toEqual({ allOk: false, missing: [], canVerify: false, shellFailed: false })
    expect(app.prerequisitesLastChecked).not.toBeNull()
    expect(app.prerequisitesChecking).toBe(false)
  })
})

describe('store "wizard"', () => {
  it.each([
    ['nextStep at the last step', 10, (w) => w.nextStep(), 10],
    ['nextStep', 3, (w) => w.nextStep(), 4],
    ['previousStep at the first step', 1, (w) => w.previousStep(), 1],
    ['previousStep', 5, (w) => w.previousStep(), 4],
    ['goToStep 0', 4, (w) => w.goToStep(0), 4],
    ['goToStep 11', 4, (w) => w.goToStep(11), 4],
    ['goToStep 2.5', 4, (w) => w.goToStep(2.5), 4],
    ['goToStep "3"', 4, (w) => w.goToStep('3'), 4],
    ['goToStep 10', 4, (w) => w.goToStep(10), 10],
    ['resetWizard', 7, (w) => w.resetWizard(), 1],
  ])('%s', (_, start, action, end) => {
    const wizard = useWizardStore()
    expect(wizard.totalSteps).toBe(10)
    wizard.currentStep = start
    action(wizard)
    expect(wizard.currentStep).toBe(end)
  })
})

describe('store "mirrors"', () => {
  const kinds = () => ({
    get_tarvik_mirror_urls: { mirrors: ['https://t1', 'https://t2'], selected: 'https://t2' },
    get_tarvik_mirror_latency_entries: { entries: [{ url: 'https://t2', latency: 30 }, { url: 'https://t1', latency: null }] },
    get_tools_mirror_urls: { mirrors: ['https://o1'], selected: 'https://o1' },
    get_tools_mirror_latency_entries: { entries: [{ url: 'https://o1', latency: 12 }] },
    get_pypi_mirror_urls: { mirrors: ['https://p1'], selected: 'https://p1' },
    get_pypi_mirror_latency_entries: { entries: [] },
  })

  it('starts with one entry per kind naming its commands', () => {
    const store = useMirrorsStore()
    expect(Object.keys(store.mirrors)).toEqual(['tarvik', 'tools', 'pypi'])
    expect(store.latency_ttl_ms).toBe(900000)
    expect(store.mirrors.pypi).toEqual({
      urlsCmd: 'get_pypi_mirror_urls',
      latencyCmd: 'get_pypi_mirror_latency_entries',
      urls: [],
      entries: [],
      selected: '',
      loading_urls: false,
      loading_latency: false,
      last_updated: 0,
    })
    expect(store.getMirror('ftp')).toBeUndefined()
  })

  it('bootstraps the three kinds strictly one after the other', async () => {
    mock = installRuxMock(kinds())
    const store = useMirrorsStore()
    await store.bootstrapMirrors()
    expect(mock.calls.map((c) => c.command)).toEqual([
      'get_tarvik_mirror_urls',
      'get_tarvik_mirror_latency_entries',
      'get_tools_mirror_urls',
      'get_tools_mirror_latency_entries',
      'get_pypi_mirror_urls',
      'get_pypi_mirror_latency_entries',
    ])
    expect(store.mirrors.tarvik.urls).toEqual(['https://t1', 'https://t2'])
    expect(store.mirrors.tarvik.selected).toBe('https://t2')
    expect(store.mirrors.tarvik.entries[1]).toEqual({ url: 'https://t1', latency: null })
  })

  it('clears loading_urls when the list arrives, before the measurement ends', async () => {
    const latency = gate({ entries: [] })
    mock = installRuxMock({ ...kinds(), get_tools_mirror_latency_entries: latency.fixture })
    const store = useMirrorsStore()
    const update = store.updateMirrors('tools')
    expect(store.mirrors.tools.loading_urls).toBe(true)
    await vi.waitFor(() => expect(store.mirrors.tools.loading_latency).toBe(true))
    expect(store.mirrors.tools.loading_urls).toBe(false)
    latency.release()
    await update
    expect(store.mirrors.tools.loading_latency).toBe(false)
  })

  it.each([
    ['no mirrors list', { selected: 'https://x' }, [], 'https://x'],
    ['mirrors not a list', { mirrors: 'https://x', selected: 7 }, [], ''],
    ['null answer', null, [], ''],
  ])('a candidate answer with %s', async (_, answer, urls, selected) => {
    mock = installRuxMock({ ...kinds(), get_pypi_mirror_urls: answer })
    const store = useMirrorsStore()
    await store.updateMirrors('pypi')
    expect(store.mirrors.pypi.urls).toEqual(urls)
    expect(store.mirrors.pypi.selected).toBe(selected)
  })

  it('does not measure after a failed candidate list', async () => {
    mock = installRuxMock({ ...kinds(), get_tarvik_mirror_urls: { reject: 'offline' } })
    const store = useMirrorsStore()
    await store.updateMirrors('tarvik')
    expect(store.mirrors.tarvik.loading_urls).toBe(false)
    expect(mock.callsOf('get_tarvik_mirror_latency_entries')).toHaveLength(0)
  })

  it('measures again only after 15 minutes, or at once after a failed measurement', async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ['Date'] })
    mock = installRuxMock(kinds())
    const store = useMirrorsStore()
    await store.updateMirrorLatency('tools')
    expect(store.mirrors.tools.last_updated).toBe(1_000_000)
    vi.setSystemTime(1_000_000 + 899_999)
    await store.updateMirrorLatency('tools')
    expect(mock.callsOf('get_tools_mirror_latency_entries')).toHaveLength(1)
    vi.setSystemTime(1_000_000 + 900_000)
    await store.updateMirrorLatency('tools')
    expect(mock.callsOf('get_tools_mirror_latency_entries')).toHaveLength(2)

    mock.fixtures.get_pypi_mirror_latency_entries = { reject: 'timeout' }
    await store.updateMirrorLatency('pypi')
    expect(store.mirrors.pypi.last_updated).toBe(0)
    expect(store.mirrors.pypi.loading_latency).toBe(false)
    mock.fixtures.get_pypi_mirror_latency_entries = { entries: [{ url: 'https://p1', latency: 8 }] }
    await store.updateMirrorLatency('pypi')
    expect(store.mirrors.pypi.entries).toEqual([{ url: 'https://p1', latency: 8 }])
  })

  it('runs one measurement per kind at a time', async () => {
    const latency = gate({ entries: [] })
    mock = installRuxMock({ get_tarvik_mirror_latency_entries: latency.fixture })
    const store = useMirrorsStore()
    const first = store.updateMirrorLatency('tarvik')
    await store.updateMirrorLatency('tarvik')
    latency.release()
    await first
    expect(mock.callsOf('get_tarvik_mirror_latency_entries')).toHaveLength(1)
  })

  it.each([
    [0, 1_000_000, false],
    [1_000_000 - 899_999, 1_000_000, true],
    [1_000_000 - 900_000, 1_000_000, false],
  ])('ttlValid(%i) at %i is %s', (time, now, valid) => {
    vi.useFakeTimers({ now, toFake: ['Date'] })
    expect(useMirrorsStore().ttlValid(time)).toBe(valid)
  })
})
