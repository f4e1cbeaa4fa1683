import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import BasicInstaller from '../../src/views/BasicInstaller.vue'
import OfflineInstaller from '../../src/views/OfflineInstaller.vue'
import { finders, gate, id, mountScreen, pass, toasts, useScreenTests } from './support/screen.js'
import { recordedStream } from './support/streams.js'
import { fillPlaceholders, messages } from '../../src/i18n/index.js'
import { OFFLINE_STEP_KEYS } from '../../src/lib/stages.js'

const system = {
  get_operating_system: 'linux-debian',
  get_system_arch: 'x86_64',
  cpu_count: 8,
  get_system_info: 'OS: Debian 12',
  get_app_info: { version: '0.11.1' },
  check_elevated_permissions: false,
  check_prerequisites_detailed: { all_ok: true, missing: [], can_verify: true },
}

let view
let mock
let router
let translator

async function open(component, fixtures, path) {
  ;({ wrapper: view, mock, router, translator } = await mountScreen(component, { fixtures, path }))
}
const { exists, text } = finders(() => view)

useScreenTests(() => {
  const mounted = view
  view = undefined
  return mounted
})

describe('basic installer', () => {
  async function ready(overrides = {}) {
    await open(BasicInstaller, { ...system, load_settings: null, ...overrides }, '/basic-installer')
    await pass(900)
  }

  it('shows the loading card during the system check, then the four cards', async () => {
    await open(BasicInstaller, system, '/basic-installer')
    expect(exists('loading-container')).toBe(true)
    expect(view.find(id('back-button')).attributes('disabled')).toBeDefined()
    expect(exists('installation-options')).toBe(false)
    await pass(900)
    expect(exists('loading-container')).toBe(false)
    for (const card of ['easy-mode-card', 'custom-mode-card', 'offline-mode-card', 'load-config-card']) expect(exists(card)).toBe(true)
    expect(text('easy-mode-card')).toContain('Latest stable VESK-TARVIK version')
    expect(text('custom-mode-button')).toBe('Start Configuration Wizard')
    expect(exists('prerequisites-alert')).toBe(false)
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(1)
  })

  it('lists missing prerequisites without blocking the cards', async () => {
    await ready({ check_prerequisites_detailed: { all_ok: false, missing: ['git', 'cmake'], can_verify: true } })
    expect(text('prerequisites-alert')).toContain('Prerequisites Missing')
    expect(view.findAll(`${id('prerequisites-alert')} li`).map((li) => li.text())).toEqual(['git', 'cmake'])
    await view.find(id('easy-mode-card')).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/simple-setup')
  })

  it.each([
    ['custom-mode-card', '/wizard/1'],
    ['back-button', '/version-management'],
  ])('%s goes to %s', async (element, target) => {
    await ready()
    await view.find(id(element)).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe(target)
  })

  it('takes an archive from the file dialog and opens the offline screen with it', async () => {
    await ready({ 'plugin:dialog|open': '/dl/tarvik v5.4.tar.zst' })
    await view.find(id('offline-mode-button')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('plugin:dialog|open')[0].args.options).toEqual({
      multiple: false,
      directory: false,
      filters: [{ name: 'VESK-TARVIK Archive', extensions: ['zst'] }],
    })
    expect(router.currentRoute.value.path).toBe('/offline-installer')
    expect(JSON.parse(router.currentRoute.value.query.archives)).toEqual(['/dl/tarvik v5.4.tar.zst'])
  })

  it('takes the hidden input instead of a dialog, and does nothing when the dialog is closed', async () => {
    await ready({ 'plugin:dialog|open': null })
    await view.find(id('offline-mode-card')).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/basic-installer')
    document.getElementById('rux_load_config_input').value = ' /home/u/rux_config.toml '
    await view.find(id('load-config-card')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('plugin:dialog|open')).toHaveLength(1)
    expect(mock.callsOf('load_settings').map((c) => c.args)).toEqual([{ path: '/home/u/rux_config.toml' }])
    expect(toasts()).toContain('Configuration loaded')
    expect(router.currentRoute.value.path).toBe('/installation-progress')
  })

  it.each([
    ['the settings file is refused', { 'plugin:dialog|open': '/x.toml', load_settings: { reject: 'invalid TOML' } }, 'Failed to load configuration'],
    ['the dialog fails', { 'plugin:dialog|open': { reject: 'no portal' } }, 'Failed to load configuration'],
  ])('stays when %s', async (_, overrides, toast) => {
    await ready(overrides)
    await view.find(id('load-config-card')).trigger('click')
    await flushPromises()
    expect(toasts()).toContain(toast)
    expect(router.currentRoute.value.path).toBe('/basic-installer')
  })

  it('reports a failing archive dialog', async () => {
    await ready({ 'plugin:dialog|open': { reject: 'no portal' } })
    await view.find(id('offline-mode-card')).trigger('click')
    await flushPromises()
    expect(toasts()).toContain('Failed to select archive file')
  })
})

const offlineBackend = (overrides = {}) => ({
  ...system,
  get_settings: { path: '/home/u/.ombrix' },
  is_path_empty_or_nonexistent_command: true,
  track_event_command: null,
  start_offline_installation: () => new Promise(() => {}),
  ...overrides,
})
const archivesQuery = (list) => `/offline-installer?archives=${encodeURIComponent(JSON.stringify(list))}`

describe('offline installer', () => {
  const emit = async (event, payload) => {
    mock.emit(event, payload)
    await flushPromises()
  }
  const progressEvent = (stage, percentage, extra = {}) =>
    emit('installation-progress', { stage, percentage, message: '', detail: null, version: null, ...extra })
  const usage = () => mock.callsOf('track_event_command').map((c) => c.args)

  it('reads the archives from the address and the default folder from the settings', async () => {
    await open(OfflineInstaller, offlineBackend(), archivesQuery(['/dl/a/tarvik-v5.4.tar.zst', 'C:\\dl\\tarvik-v5.3.tar.zst']))
    expect(view.findAll('.archive-name').map((w) => w.text())).toEqual(['tarvik-v5.4.tar.zst', 'tarvik-v5.3.tar.zst'])
    expect(view.find(`${id('install-path-input')} input`).element.value).toBe('/home/u/.ombrix')
    expect(exists('add-archive-button')).toBe(false)
    expect(view.find(id('start-installation-button')).attributes('disabled')).toBeUndefined()
    await view.find(id('remove-archive-0')).trigger('click')
    expect(view.findAll('.archive-name').map((w) => w.text())).toEqual(['tarvik-v5.3.tar.zst'])
  })

  it('offers only "Add Archive" and no start for an address that is not JSON', async () => {
    await open(OfflineInstaller, offlineBackend(), '/offline-installer?archives=%5Bnot-json')
    expect(view.findAll('.archive-item')).toHaveLength(0)
    expect(exists('add-archive-button')).toBe(true)
    expect(view.find(id('start-installation-button')).attributes('disabled')).toBeDefined()
  })

  it('adds every chosen archive, and reports a failing dialog', async () => {
    await open(OfflineInstaller, offlineBackend({ 'plugin:dialog|open': ['/a.tar.zst', '/b.tar.zst'] }), '/offline-installer')
    await view.find(id('add-archive-button')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('plugin:dialog|open')[0].args.options.filters).toEqual([{ name: 'Archive Files', extensions: ['zst'] }])
    expect(view.findAll('.archive-name').map((w) => w.text())).toEqual(['a.tar.zst', 'b.tar.zst'])
    view.unmount()
    await open(OfflineInstaller, offlineBackend({ 'plugin:dialog|open': { reject: 'x' } }), '/offline-installer')
    await view.find(id('add-archive-button')).trigger('click')
    await flushPromises()
    expect(toasts()).toContain('Failed to select archives')
  })

  it('blocks the start while prerequisites are missing and shows the install command', async () => {
    await open(
      OfflineInstaller,
      offlineBackend({ check_prerequisites_detailed: { all_ok: false, missing: ['git', 'cmake'], can_verify: true } }),
      archivesQuery(['/a.tar.zst']),
    )
    expect(text('missing-prerequisites')).toContain('The installation can not proceed without these prerequisites: git, cmake')
    expect(text('install-command')).toBe('sudo apt install -y git cmake')
    expect(view.find(id('start-installation-button')).attributes('disabled')).toBeDefined()
  })

  it('checks a browsed folder and warns, without blocking, when it is not empty', async () => {
    await open(
      OfflineInstaller,
      offlineBackend({ 'plugin:dialog|open': '/srv/tarvik', is_path_empty_or_nonexistent_command: false }),
      archivesQuery(['/a.tar.zst']),
    )
    await view.find(`${id('use-default-path-checkbox')}`).trigger('click')
    await view.find(id('browse-path-button')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('is_path_empty_or_nonexistent_command').map((c) => c.args)).toEqual([{ path: '/srv/tarvik' }])
    expect(exists('path-not-empty-warning')).toBe(true)
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('start_offline_installation').map((c) => c.args)).toEqual([
      { archives: ['/a.tar.zst'], installPath: '/srv/tarvik' },
    ])
  })

  it('sends an empty path while the default path is ticked, after the started event', async () => {
    await open(OfflineInstaller, offlineBackend(), archivesQuery(['/a.tar.zst']))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(usage()).toEqual([{ name: 'GUI offline installation started' }])
    expect(mock.callsOf('start_offline_installation').map((c) => c.args)).toEqual([{ archives: ['/a.tar.zst'], installPath: '' }])
    expect(text('activity-status')).toBe('Starting offline installation...')
  })

  it('follows the steps, lists a version once and sends one success event', async () => {
    await open(OfflineInstaller, offlineBackend(), archivesQuery(['/a.tar.zst']))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await progressEvent('extract', 20, { message: 'Extracting' })
    await pass(100)
    expect(text('activity-status')).toBe('Extracting')
    expect(view.find(id('step-item-1')).attributes('data-state')).toBe('active')
    await progressEvent('download', 40)
    expect(view.find(id('step-item-3')).attributes('data-state')).toBe('active')
    await emit('log-message', { level: 'success', message: 'VESK-TARVIK installed at:   /srv/tarvik/v5.4  ' })
    await progressEvent('complete', 100, { version: 'v5.4' })
    await progressEvent('complete', 100, { version: 'v5.4' })
    expect(text('summary-versions')).toBe('Installed Versions: v5.4')
    expect(text('summary-path')).toBe('Installation Path: /srv/tarvik/v5.4')
    expect(usage().filter((e) => e.name === 'GUI offline installation succeeded')).toHaveLength(1)
    await view.find(id('complete-installation-button-footer')).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/version-management')
  })

  it('shows "Offline installation failed" for an error without a message, and retries with the same archives', async () => {
    await open(OfflineInstaller, offlineBackend(), archivesQuery(['/a.tar.zst']))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await progressEvent('error', 0, { message: '', detail: 'zstd: corrupt block' })
    expect(text('error-title')).toBe('Error during offline installation:')
    expect(text('error-message-text')).toContain('Offline installation failed')
    expect(text('installation-error-alert')).toContain('Installation Error')
    expect(usage().find((e) => e.name === 'GUI offline installation failed').additionalData).toMatchObject({
      errorMessage: '',
      errorDetails: 'zstd: corrupt block',
    })
    await view.find(id('retry-installation-button')).trigger('click')
    await flushPromises()
    expect(view.findAll('.archive-name').map((w) => w.text())).toEqual(['a.tar.zst'])
    expect(exists('start-installation-button')).toBe(true)
  })

  it('keeps the newest 1000 of 1001 log lines', async () => {
    await open(OfflineInstaller, offlineBackend(), archivesQuery(['/a.tar.zst']))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    for (let i = 1; i <= 1001; i++) mock.emit('log-message', { level: 'info', message: `line ${i}` })
    await flushPromises()
    expect(text('log-count')).toBe('(1000 entries)')
  })

  it.each([
    [
      'an error event, then the rejection of the same failure',
      [['progress', { stage: 'error', message: 'Python check failed', detail: 'Python is not configured correctly' }]],
      'Python check failed',
      ['Python check failed - Python is not configured correctly'],
    ],
    [
      'two error events',
      [
        ['progress', { stage: 'error', message: 'Tool installation failed: ninja', detail: 'connection reset' }],
        ['progress', { stage: 'error', message: 'Failed to configure tools', detail: 'Download failed' }],
      ],
      'Download failed',
      ['Tool installation failed: ninja - connection reset', 'Failed to configure tools - Download failed'],
    ],
    [
      'an error event without a message',
      [['progress', { stage: 'error', message: '', detail: 'zstd: corrupt block' }]],
      null,
      ['Offline installation failed - zstd: corrupt block'],
    ],
    ['the rejection alone', [], 'No archives given', ['No archives given']],
    [
      'a failure the backend logged itself, its error line after its event',
      [
        ['progress', { stage: 'error', message: 'Failed to extract archive', detail: 'Failed to extract archive: disk full' }],
        ['log', { level: 'error', message: 'Failed to extract archive: disk full' }],
      ],
      'Failed to extract archive: disk full',
      ['Failed to extract archive: disk full'],
    ],
  ])('writes every failure into its log once: %s', async (_, events, rejection, lines) => {
    const run = gate(null)
    await open(OfflineInstaller, offlineBackend({ start_offline_installation: run.fixture }), archivesQuery(['/a.tar.zst']))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await emit('log-message', { level: 'info', message: 'Processing archive a.tar.zst' })
    for (const [kind, payload] of events) {
      if (kind === 'log') await emit('log-message', payload)
      else await progressEvent(payload.stage, 0, payload)
    }
    if (rejection === null) run.release()
    else run.fail(rejection)
    await flushPromises()
    await view.find(`${id('installation-log')} .n-collapse-item__header-main`).trigger('click')
    await flushPromises()
    const errors = view.findAll('.log-entry.log-error').map((w) => w.text())
    // Newest first in the log.
    expect(errors).toEqual([...lines].reverse())
    expect(exists('error-message')).toBe(true)
  })

  /** Starts a run that answers as `stream` did and replays its events `gapMs` apart; what showed after each progress event. */
  async function replay(stream, gapMs) {
    const run = gate(null)
    await open(OfflineInstaller, offlineBackend({ start_offline_installation: run.fixture }), archivesQuery(['/home/user/offline.tar.zst']))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    const seen = []
    for (const [event, payload] of stream.events) {
      await emit(event, payload)
      await pass(gapMs)
      if (event !== 'installation-progress' || !exists('activity-status')) continue
      const bar = Number(view.find(id('overall-progress-bar')).text().replace(/[^0-9.]/g, ''))
      seen.push({ activity: text('activity-status'), bar, message: payload.message })
    }
    if ('rejected' in stream.answer) run.fail(stream.answer.rejected)
    else run.release(stream.answer.resolved)
    await flushPromises()
    return seen
  }

  it('shows every step of every tool of the backend\'s own run, the last one\'s included, on a bar that never falls', async () => {
    const seen = await replay(recordedStream('offline-install'), 2000)
    expect(seen.map((s) => s.activity)).toEqual(seen.map((s) => s.message))
    const activities = seen.map((s) => s.activity)
    expect(activities).toContain('Extracting: vesk rom elfs')
    expect(activities.indexOf('All tools downloaded')).toBe(activities.indexOf('Installed: vesk rom elfs') + 1)
    const bars = seen.map((s) => s.bar)
    expect(bars).toEqual([...bars].sort((a, b) => a - b))
    expect(exists('installation-summary')).toBe(true)
  })

  it.each([
    ['a refused archive', 'offline-invalid-archive', 'Not a valid offline archive'],
    ['a failed Python check', 'offline-python-check-failed', 'Python check failed'],
  ])('writes %s into its log as one row, as the backend reports the failure', async (_, name, headline) => {
    const stream = recordedStream(name)
    const failure = stream.events.find(([event, payload]) => event === 'installation-progress' && payload.stage === 'error')[1]
    expect(failure.message).toBe(headline)
    await replay(stream, 150)
    await view.find(`${id('installation-log')} .n-collapse-item__header-main`).trigger('click')
    await flushPromises()
    expect(view.findAll('.log-entry.log-error').map((w) => w.text())).toEqual([`${headline} - ${failure.detail}`])
    expect(text('installation-error-alert')).toContain(stream.answer.rejected)
  })

  it('titles its error box and counts its log lines in the language chosen while they are on screen', async () => {
    await replay(recordedStream('offline-invalid-archive'), 150)
    const title = () => view.find(`${id('installation-error-alert')} .n-alert-body__title`).text()
    expect(title()).toBe('Installation Error')
    const count = Number(text('log-count').match(/^\((\d+) entries\)$/)?.[1])
    expect(count).toBeGreaterThan(0)
    translator.locale.value = 'cn'
    await flushPromises()
    expect(title()).toBe(messages.cn.installationProgress.alert.error)
    expect(text('log-count')).toBe(fillPlaceholders(messages.cn.offlineInstaller.installation.log.entries, { count }))
  })

  it('goes on past a "complete" below 100 % and succeeds at the final event or the answer', async () => {
    const run = gate(null)
    await open(OfflineInstaller, offlineBackend({ start_offline_installation: run.fixture }), archivesQuery(['/a.tar.zst']))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await progressEvent('complete', 90, { version: 'v5.4' })
    expect(exists('action-footer')).toBe(false)
    run.release()
    await flushPromises()
    expect(exists('action-footer')).toBe(true)
    expect(text('summary-versions')).toBe('Installed Versions: v5.4')
  })

  it('shows a rejected start in the error box and the failure block, and does not lock navigation', async () => {
    await open(OfflineInstaller, offlineBackend({ start_offline_installation: { reject: 'No archives given' } }), archivesQuery(['/a.tar.zst']))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(text('installation-error-alert')).toContain('No archives given')
    expect(text('error-message-text')).toContain('No archives given')
    await view.find(id('back-button')).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/basic-installer')
  })
})

describe('installer screens: language', () => {
  it('shows the six feature bullets of the installation options in the language chosen while they are on screen', async () => {
    await open(BasicInstaller, system, '/basic-installer')
    await pass(900)
    const bullets = () => view.findAll('.feature-list li').map((w) => w.text())
    const of = (table) =>
      ['easy', 'custom'].flatMap((card) => [1, 2, 3].map((n) => table.basicInstaller.cards[card][`feature${n}`]))
    expect(bullets()).toEqual(of(messages.en))
    translator.locale.value = 'cn'
    await flushPromises()
    expect(bullets()).toEqual(of(messages.cn))
    expect(bullets()).not.toEqual(of(messages.en))
  })

  it('shows the offline installation\'s stage list in the language chosen while it is on screen', async () => {
    await open(OfflineInstaller, offlineBackend(), archivesQuery(['/a.tar.zst']))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    const titles = () => view.findAll('.step-title').map((w) => w.text())
    const of = (table) => OFFLINE_STEP_KEYS.map((key) => table.offlineInstaller.installation.steps[key].title)
    expect(titles()).toEqual(of(messages.en))
    translator.locale.value = 'cn'
    await flushPromises()
    expect(titles()).toEqual(of(messages.cn))
  })
})
