import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { RouterView } from 'vue-router'
import InstallationProgress from '../../src/views/InstallationProgress.vue'
import SimpleInstallatioProgressWrapper from '../../src/views/SimpleInstallatioProgressWrapper.vue'
import { installationGuard } from '../../src/installationGuard.js'
import { useWizardStore } from '../../src/stores/wizard.js'
import { finders, gate, id, mountScreen, pass, toasts, useScreenTests } from './support/screen.js'
import { recordedStream } from './support/streams.js'
import { messages } from '../../src/i18n/index.js'
import { PROGRESS_STEP_KEYS } from '../../src/lib/stages.js'

const settings = (overrides = {}) => ({ path: '/home/u/.ombrix', tarvik_versions: ['v5.4', 'v5.3'], ...overrides })

const backend = (overrides = {}) => ({
  get_settings: settings(),
  is_installing: false,
  track_event_command: null,
  // Answers when the whole run has ended: not within these tests unless they say so.
  start_installation: () => new Promise(() => {}),
  fix_installation: null,
  ...overrides,
})

let view
let mock
let router
let translator

async function open({ fixtures = backend(), path = '/installation-progress', props = {}, component = InstallationProgress } = {}) {
  ;({ wrapper: view, mock, router, translator } = await mountScreen(component, { fixtures, path, props }))
  return view
}

const emit = async (event, payload) => {
  mock.emit(event, payload)
  await flushPromises()
}
const progressEvent = (stage, percentage, extra = {}) =>
  emit('installation-progress', { stage, percentage, message: '', detail: null, version: null, ...extra })
const { exists, text } = finders(() => view)
const usageEvents = () => mock.callsOf('track_event_command').map((c) => c.args)


useScreenTests(() => {
  const mounted = view
  view = undefined
  return mounted
})
beforeEach(() => installationGuard.setInstallationRunning(false))
afterEach(() => installationGuard.setInstallationRunning(false))

describe('installation progress: idle and start', () => {
  it('reads the settings, registers its four listeners in order and shows the versions and the start button', async () => {
    await open()
    const commands = mock.calls.map((c) => (c.command === 'plugin:event|listen' ? `listen ${c.args.event}` : c.command))
    expect(commands).toEqual([
      'get_settings',
      'listen installation-progress',
      'listen log-message',
      'listen installation-plan',
      'listen kept-notice',
      'is_installing',
    ])
    expect(text('installation-progress-title')).toBe('Installation Progress')
    expect(text('idle-versions')).toContain('Installing VESK-TARVIK Versions:')
    expect(view.findAll('[data-id^="idle-version-"]').map((w) => w.text())).toEqual(['v5.4', 'v5.3'])
    expect(text('start-installation-button')).toBe('Start Installation')
    expect(exists('running-state')).toBe(false)
    expect(exists('installation-log')).toBe(false)
    expect(installationGuard.installationRunning).toBe(false)
  })

  it('shows the heading without chips when the settings hold no versions', async () => {
    await open({ fixtures: backend({ get_settings: settings({ tarvik_versions: null }) }) })
    expect(exists('idle-versions')).toBe(true)
    expect(view.findAll('[data-id^="idle-version-"]')).toHaveLength(0)
  })

  it('sends the started event and waits for it before starting, and locks navigation while running', async () => {
    const tracked = gate(null)
    await open({ fixtures: backend({ track_event_command: tracked.fixture }) })
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(usageEvents()).toEqual([{ name: 'GUI wizard installation started' }])
    expect(mock.callsOf('start_installation')).toHaveLength(0)
    expect(exists('running-state')).toBe(true)
    expect(text('activity-status')).toBe('Preparing installation...')
    expect(installationGuard.installationRunning).toBe(true)
    tracked.release()
    await flushPromises()
    expect(mock.callsOf('start_installation')).toHaveLength(1)

    await router.push('/welcome').catch(() => {})
    expect(router.currentRoute.value.path).toBe('/installation-progress')
  })

  it('starts even when the started event cannot be sent', async () => {
    await open({ fixtures: backend({ track_event_command: { reject: 'offline' } }) })
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('start_installation')).toHaveLength(1)
  })

  it('starts only once its listeners are registered', async () => {
    const listened = gate(null)
    const delayPlan = (ipc) => {
      const invoke = ipc.invoke.bind(ipc)
      ipc.invoke = (command, args) =>
        command === 'plugin:event|listen' && args.event === 'installation-plan'
          ? listened.fixture().then(() => invoke(command, args))
          : invoke(command, args)
    }
    ;({ wrapper: view, mock, router } = await mountScreen(InstallationProgress, {
      fixtures: backend(),
      path: '/installation-progress',
      beforeMount: delayPlan,
    }))
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('start_installation')).toHaveLength(0)
    listened.release()
    await flushPromises()
    expect(mock.callsOf('start_installation')).toHaveLength(1)
    expect(mock.listenerCount('installation-plan')).toBe(1)
  })

  it('does not offer a start while the backend runs another installation', async () => {
    await open({ fixtures: backend({ is_installing: true }) })
    expect(view.find(id('start-installation-button')).attributes('disabled')).toBeDefined()
    expect(text('installation-error-alert')).toContain('An installation is already in progress')
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('start_installation')).toHaveLength(0)
  })
})

describe('installation progress: following a run', () => {
  async function running(fixtures = backend({ start_installation: () => new Promise(() => {}) })) {
    await open({ fixtures })
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
  }

  it('shows the percentage, activity and detail 100 ms after the last event of a burst', async () => {
    await running()
    await progressEvent('checking', 5, { message: 'Checking the system' })
    await pass(50)
    await progressEvent('download', 8, { message: 'Cloning', detail: 'v5.4' })
    await pass(99)
    expect(text('activity-status')).toBe('Preparing installation...')
    await pass(1)
    expect(text('activity-status')).toBe('Cloning')
    expect(text('activity-detail')).toBe('v5.4')
    expect(view.find(id('overall-progress-bar')).text()).toContain('8')
    await progressEvent('download', 9, { message: '' })
    await pass(100)
    expect(text('activity-status')).toBe('Cloning')
    expect(exists('activity-detail')).toBe(false)
  })

  it.each([
    ['checking', 0, 0],
    ['prerequisites', 30, 1],
    ['download', 10, 2],
    ['download', 11, 3],
    ['extract', 50, 3],
    ['tools', 60, 4],
    ['python', 70, 5],
    ['configure', 80, 6],
  ])('a %s event at %i %% makes step %i active', async (stage, percentage, index) => {
    await running()
    await progressEvent('tools', 60)
    await progressEvent(stage, percentage)
    const states = view.findAll('[data-id^="step-item-"]').map((w) => w.attributes('data-state'))
    expect(states[index]).toBe('active')
    expect(states.slice(0, index).every((s) => s === 'completed')).toBe(true)
    expect(states.slice(index + 1).every((s) => s === 'pending')).toBe(true)
  })

  it('lists the stages with their numbers, titles and descriptions', async () => {
    await running()
    const steps = view.findAll('[data-id^="step-item-"]')
    expect(steps).toHaveLength(8)
    expect(steps[2].text()).toBe('3DownloadCloning repository')
    expect(steps[3].text()).toBe('4SubmodulesDownloading submodules')
  })

  it('shows no chips for a one-version plan and one chip per version for two, the current one active', async () => {
    await running()
    await emit('installation-plan', { total_versions: 1, versions: ['v5.4'], current_version_index: null })
    expect(exists('installation-plan')).toBe(false)
    await emit('installation-plan', { total_versions: 2, versions: ['v5.4', 'v5.3'], current_version_index: null })
    expect(text('installation-plan')).toContain('Installing 2 versions:')
    expect(view.find(id('plan-version-0')).attributes('data-state')).toBe('active')
    await emit('installation-plan', { total_versions: 2, versions: ['v5.4', 'v5.3'], current_version_index: 1 })
    expect(view.find(id('plan-version-0')).attributes('data-state')).toBe('pending')
    expect(view.find(id('plan-version-1')).attributes('data-state')).toBe('active')
  })

  it('finishes only at the final "complete", after a version\'s own one, and sends the success event once', async () => {
    await running()
    await pass(2500)
    await progressEvent('complete', 90, { version: 'v5.4' })
    // The backend still writes the registry: the run goes on and the guard holds.
    expect(exists('running-state')).toBe(true)
    expect(exists('finished-state')).toBe(false)
    expect(installationGuard.installationRunning).toBe(true)
    expect(usageEvents().some((e) => e.name.endsWith('succeeded'))).toBe(false)
    await progressEvent('configure', 93, { message: 'Configuration saved' })
    await progressEvent('complete', 100, { version: null })
    expect(exists('running-state')).toBe(false)
    expect(text('complete-button')).toBe('Complete Installation')
    expect(text('installation-summary')).toContain('Installation Complete')
    expect(text('summary-versions')).toBe('Installed Versions: v5.4')
    expect(text('summary-path')).toBe('Installation Path: /home/u/.ombrix')
    expect(installationGuard.installationRunning).toBe(false)
    await progressEvent('complete', 100, { version: null })
    const success = usageEvents().filter((e) => e.name === 'GUI wizard installation succeeded')
    expect(success).toHaveLength(1)
    expect(success[0].additionalData.version).toBe('v5.4')
    expect(success[0].additionalData.duration_seconds).toBeGreaterThanOrEqual(2.5)
    expect(usageEvents().some((e) => e.name.endsWith('failed'))).toBe(false)
  })

  it('shows a failed registry write after a version\'s "complete" as a failure', async () => {
    await running()
    await progressEvent('complete', 90, { version: 'v5.4' })
    await progressEvent('error', 0, { message: 'Failed to save the installation record', detail: 'disk full' })
    expect(exists('finished-state')).toBe(false)
    expect(text('error-message-text')).toContain('Failed to save the installation record')
    expect(installationGuard.installationRunning).toBe(false)
    expect(usageEvents().filter((e) => e.name.endsWith('succeeded'))).toHaveLength(0)
    expect(usageEvents().filter((e) => e.name === 'GUI wizard installation failed')).toHaveLength(1)
  })

  it('finishes when the backend\'s answer comes without a final event', async () => {
    const run = gate(null)
    await running(backend({ start_installation: run.fixture }))
    await progressEvent('complete', 90, { version: 'v5.4' })
    expect(installationGuard.installationRunning).toBe(true)
    run.release()
    await flushPromises()
    expect(exists('finished-state')).toBe(true)
    expect(installationGuard.installationRunning).toBe(false)
  })

  it('names every version of a finished batch in the summary, though only the last one reports "complete"', async () => {
    await running()
    await emit('installation-plan', { total_versions: 2, versions: ['v5.4', 'v5.3'], current_version_index: 0 })
    await progressEvent('configure', 45, { version: 'v5.4' })
    await emit('installation-plan', { total_versions: 2, versions: ['v5.4', 'v5.3'], current_version_index: 1 })
    await progressEvent('complete', 90, { version: 'v5.3' })
    await progressEvent('complete', 100, { version: null })
    expect(text('summary-versions')).toBe('Installed Versions: v5.4, v5.3')
  })

  it('marks each version of a batch completed at its success, the last one\'s included', async () => {
    // The batch as the backend sends it: every version's success, the last
    // one's too, comes as "configure" at the end of the version's share.
    const stream = recordedStream('install-two-versions')
    await running()
    const chips = () => view.findAll('[data-id^="plan-version-"]').map((w) => w.attributes('data-state'))
    const changes = []
    for (const [at, [event, payload]] of stream.events.entries()) {
      await emit(event, payload)
      const now = chips()
      if (now.length > 0 && JSON.stringify(now) !== JSON.stringify(changes.at(-1)?.chips)) changes.push({ at, chips: now })
    }
    const index = (found) => stream.events.findIndex(found)
    const success = (version) => index(([, p]) => p.message === `VESK-TARVIK ${version} installed successfully`)
    const plan = (current) => index(([e, p]) => e === 'installation-plan' && p.current_version_index === current)
    expect(changes).toEqual([
      { at: index(([e]) => e === 'installation-plan'), chips: ['active', 'pending'] },
      { at: success('v1'), chips: ['completed', 'pending'] },
      { at: plan(1), chips: ['completed', 'active'] },
      { at: success('v2'), chips: ['completed', 'completed'] },
    ])
    expect(stream.events[success('v2')][1].stage).toBe('configure')
  })

  it('shows an error event in the alert and the error panel, and sends the failure once', async () => {
    await running()
    await progressEvent('download', 20, { version: 'v5.4' })
    await progressEvent('error', 0, { message: 'Clone failed', detail: 'network down', version: 'v5.4' })
    expect(text('installation-error-alert')).toContain('Installation Error')
    expect(text('installation-error-alert')).toContain('Clone failed')
    expect(text('error-title')).toBe('Error during installation progress:')
    expect(text('error-message-text')).toBe('Clone failedFor more information consult the log file.')
    expect(exists('running-state')).toBe(false)
    expect(installationGuard.installationRunning).toBe(false)
    await progressEvent('error', 0, { message: 'Clone failed again' })
    const failures = usageEvents().filter((e) => e.name === 'GUI wizard installation failed')
    expect(failures).toHaveLength(1)
    expect(failures[0].additionalData).toMatchObject({
      version: 'v5.4',
      errorMessage: 'Clone failed',
      errorDetails: 'network down',
    })
    expect(text('error-message-text')).toContain('Clone failed again')
  })

  it('shows "Installation failed" for an error event without a message', async () => {
    await running()
    await progressEvent('error', 0, { message: '' })
    expect(text('error-message-text')).toContain('Installation failed')
  })

  it('shows the rejection of the start in the failed state', async () => {
    await open({ fixtures: backend({ start_installation: { reject: 'No VESK-TARVIK version selected' } }) })
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(text('error-message-text')).toContain('No VESK-TARVIK version selected')
    expect(text('installation-error-alert')).toContain('No VESK-TARVIK version selected')
    expect(installationGuard.installationRunning).toBe(false)
  })

  it('takes the installation path from a "Location:" line, not from "location:"', async () => {
    await running()
    await emit('log-message', { level: 'info', message: 'Location: /opt/tarvik/v5.4 ', timestamp: 'x' })
    await emit('log-message', { level: 'info', message: 'location: /elsewhere', timestamp: 'x' })
    await progressEvent('complete', 100, { version: 'v5.4' })
    expect(text('summary-path')).toBe('Installation Path: /opt/tarvik/v5.4')
  })
})

describe('installation progress: the backend\'s own runs', () => {
  // The streams the backend's tests record: a version of the maker world
  // installed with its four tools, two versions of a batch, and the repair
  // of the installed version.
  const repairPath = {
    path: '/installation-progress',
    query: { mode: 'fix', id: 'v5-4-record', name: 'v5.4', path: '/home/user/.ombrix/v5.4/vesk-tarvik' },
    state: { repairRequest: 'v5-4-record' },
  }

  /**
   * Replays a recorded run `gapMs` apart and returns what the screen showed
   * after each event, once the screen had refreshed: the activity line and
   * the bar's value.
   */
  async function follow(name, gapMs, { repair = false } = {}) {
    const stream = recordedStream(name)
    const run = gate(null)
    if (repair) {
      await open({ fixtures: backend({ fix_installation: run.fixture }), path: repairPath })
    } else {
      await open({ fixtures: backend({ start_installation: run.fixture }) })
      await view.find(id('start-installation-button')).trigger('click')
      await flushPromises()
    }
    const seen = []
    for (const [event, payload] of stream.events) {
      await emit(event, payload)
      await pass(gapMs)
      if (event !== 'installation-progress' || !exists('overall-progress-bar')) continue
      const bar = Number(view.find(id('overall-progress-bar')).text().replace(/[^0-9.]/g, ''))
      seen.push({ activity: text('activity-status'), bar, payload })
    }
    run.release(stream.answer.resolved)
    await flushPromises()
    return seen
  }

  const risesOnly = (bars) => expect(bars).toEqual([...bars].sort((a, b) => a - b))

  it.each([
    ['2 s apart', 2000],
    ['150 ms apart', 150],
  ])('shows every step of every tool, the last one\'s included, and "All tools downloaded" once: %s', async (_, gap) => {
    const seen = await follow('install-one-version', gap)
    // Each event's own text, as it came.
    expect(seen.map((s) => s.activity)).toEqual(seen.map((s) => s.payload.message))
    const activities = seen.map((s) => s.activity)
    const lastTool = ['Downloading', 'Verifying', 'Extracting', 'Installed'].map((step) => activities.indexOf(`${step}: vesk rom elfs`))
    expect(lastTool.every((at) => at >= 0)).toBe(true)
    expect(lastTool).toEqual([...lastTool].sort((a, b) => a - b))
    expect(activities.filter((a) => a === 'All tools downloaded')).toHaveLength(1)
    expect(activities.indexOf('All tools downloaded')).toBe(lastTool[3] + 1)
    risesOnly(seen.map((s) => s.bar))
    expect(text('summary-versions')).toContain('v5.4')
  })

  it('moves the bar through each version of a batch in its share, never back', async () => {
    const seen = await follow('install-two-versions', 2000)
    const barAt = (message) => seen.find((s) => s.activity === message)?.bar
    risesOnly(seen.map((s) => s.bar))
    // The first version's own work in 0..45, the second's in 45..90.
    expect(barAt('VESK-TARVIK v1 ready for tools installation')).toBe(31)
    expect(barAt('VESK-TARVIK v1 installed successfully')).toBe(45)
    expect(barAt('Starting VESK-TARVIK v2 download...')).toBe(45)
    expect(barAt('VESK-TARVIK v2 ready for tools installation')).toBe(76)
    expect(barAt('VESK-TARVIK v2 installed successfully')).toBe(90)
    expect(barAt('Finalizing installation...')).toBe(97)
    // Within each version the bar moves on with its steps.
    for (const version of ['v1', 'v2']) {
      const own = seen.filter((s) => s.payload.version === version).map((s) => s.bar)
      expect(new Set(own).size, version).toBeGreaterThan(3)
    }
  })

  it('places each version\'s tool steps in that version\'s share of the bar, never back', async () => {
    const seen = await follow('install-two-versions-with-tools', 2000)
    risesOnly(seen.map((s) => s.bar))
    const barAt = (version, message) => seen.find((s) => s.payload.version === version && s.activity === message)?.bar
    // v5.4's own work (its tools at 65..89, its Python and configuration
    // above) in 0..45 of the bar, v5.3's in 45..90.
    expect(barAt('v5.4', 'VESK-TARVIK v5.4 ready for tools installation')).toBe(31)
    expect(barAt('v5.4', 'Preparing: ninja linux 1.11.1')).toBe(31)
    expect(barAt('v5.4', 'Installed: openocd vesk linux')).toBe(34)
    expect(barAt('v5.4', 'Installed: vesk elf gcc')).toBe(37)
    expect(barAt('v5.4', 'All tools downloaded')).toBe(40)
    expect(barAt('v5.4', 'Configuring environment...')).toBe(42)
    expect(barAt('v5.4', 'VESK-TARVIK v5.4 installed successfully')).toBe(45)
    expect(barAt('v5.3', 'VESK-TARVIK v5.3 ready for tools installation')).toBe(76)
    expect(barAt('v5.3', 'Installed: vesk elf gcc')).toBe(77)
    expect(barAt('v5.3', 'All tools downloaded')).toBe(85)
    expect(barAt('v5.3', 'Configuring environment...')).toBe(87)
    expect(barAt('v5.3', 'VESK-TARVIK v5.3 installed successfully')).toBe(90)
    // Every tool event of a version stays in its share, and moves the bar on.
    for (const [version, start, end] of [['v5.4', 0, 45], ['v5.3', 45, 90]]) {
      const tools = seen.filter((s) => s.payload.version === version && s.payload.stage === 'tools').map((s) => s.bar)
      expect(tools.every((bar) => bar >= start && bar <= end), `${version}: ${tools}`).toBe(true)
      expect(new Set(tools).size, version).toBeGreaterThan(3)
    }
    // Each event's own text, as it came.
    expect(seen.map((s) => s.activity)).toEqual(seen.map((s) => s.payload.message))
  })

  it('moves the bar through the reinstallation of a repair and on to its end, never back', async () => {
    const seen = await follow('repair', 2000, { repair: true })
    const bars = seen.map((s) => s.bar)
    risesOnly(bars)
    const barAt = (message) => seen.find((s) => s.activity === message)?.bar
    expect(barAt('Starting VESK-TARVIK v5.4 repair...')).toBe(35)
    expect(barAt('All tools downloaded')).toBe(83)
    expect(barAt('Configuring environment...')).toBe(87)
    expect(barAt('Updating IDE configuration...')).toBe(90)
    expect(barAt('IDE configuration saved successfully')).toBe(95)
    expect(new Set(bars.filter((bar) => bar > 35 && bar < 90)).size).toBeGreaterThan(5)
  })

  it('names the installation repaired in the summary, not the settings\' folder', async () => {
    const stream = recordedStream('repair')
    await follow('repair', 150, { repair: true })
    const repaired = repairPath.query.path
    // The folder the backend's run repaired.
    const [, end] = stream.events.find(([event, payload]) => event === 'installation-progress' && payload.stage === 'complete')
    expect(end.detail).toContain(repaired)
    expect(text('summary-versions')).toBe('Repaired Version: v5.4')
    expect(text('summary-path')).toBe(`Installation Path: ${repaired}`)
  })

  it('says where a repair moved an environment without its mark, beside "repaired successfully"', async () => {
    const stream = recordedStream('repair-moved-aside')
    const [, notice] = stream.events.find(([event]) => event === 'kept-notice')
    expect(notice.message).toMatch(/^Moved the Python environment \/home\/user\/.* aside to .*venv\.rux-kept-1: it carries no mark/)
    const run = gate(null)
    const path = {
      path: '/installation-progress',
      query: { mode: 'fix', id: 'v1-record', name: 'v1', path: '/home/user/inst/v1/vesk-tarvik' },
      state: { repairRequest: 'v1-record' },
    }
    await open({ fixtures: backend({ fix_installation: run.fixture }), path })
    for (const [event, payload] of stream.events) await emit(event, payload)
    run.release(stream.answer.resolved)
    await flushPromises()
    expect(text('installation-summary')).toContain('The installation was repaired successfully.')
    expect(text('summary-kept')).toBe(notice.message)
    expect(view.find(id('installation-summary')).findAll('li').map((li) => li.text())).toEqual([notice.message])
  })

  it('shows no kept lines after a repair that moved nothing aside', async () => {
    await follow('repair', 150, { repair: true })
    expect(text('installation-summary')).toContain('The installation was repaired successfully.')
    expect(exists('summary-kept')).toBe(false)
  })

  it('keeps the stage list on the event\'s own stage while the bar holds its highest value', async () => {
    await open()
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await progressEvent('tools', 80)
    await progressEvent('download', 5, { message: 'Next version' })
    await pass(150)
    expect(view.find(id('overall-progress-bar')).text()).toContain('80')
    const states = view.findAll('[data-id^="step-item-"]').map((w) => w.attributes('data-state'))
    expect(states[2]).toBe('active')
  })
})

describe('installation progress: language', () => {
  it('shows its stage list in the language chosen while it is on screen', async () => {
    await open()
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    const titles = () => view.findAll('.step-title').map((w) => w.text())
    const descriptions = () => view.findAll('.step-description').map((w) => w.text())
    const of = (table, field) => PROGRESS_STEP_KEYS.map((key) => table.installationProgress.steps[key][field])
    expect(titles()).toEqual(of(messages.en, 'title'))
    translator.locale.value = 'cn'
    await flushPromises()
    expect(titles()).toEqual(of(messages.cn, 'title'))
    expect(descriptions()).toEqual(of(messages.cn, 'description'))
    expect(titles()).not.toEqual(of(messages.en, 'title'))
  })
})

describe('installation progress: the title of its error alert', () => {
  it('titles a failed repair\'s alert as a repair\'s, in the language chosen while it is on screen', async () => {
    // The repair of an id the registry does not hold, as the backend's run sent it.
    const stream = recordedStream('repair-unknown-id')
    const run = gate(null)
    await open({
      fixtures: backend({ fix_installation: run.fixture }),
      path: {
        path: '/installation-progress',
        query: { mode: 'fix', id: 'nope', name: 'v5.4', path: '/home/user/.ombrix/v5.4/vesk-tarvik' },
        state: { repairRequest: 'nope' },
      },
    })
    for (const [event, payload] of stream.events) await emit(event, payload)
    run.release({ reject: stream.answer.rejected })
    await pass(100)
    const title = () => view.find(`${id('installation-error-alert')} .n-alert-body__title`).text()
    expect(title()).toBe('Repair Error')
    expect(text('installation-error-alert')).toContain('Installation with ID nope not found')
    translator.locale.value = 'cn'
    await flushPromises()
    expect(title()).toBe(messages.cn.installationProgress.alert.repairError)
    expect(title()).not.toBe(messages.cn.installationProgress.alert.error)
  })

  it('keeps "Installation Error" for an installation', async () => {
    await open()
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await emit('installation-progress', { stage: 'error', percentage: 0, message: 'Clone failed', detail: 'network down' })
    await pass(100)
    expect(view.find(`${id('installation-error-alert')} .n-alert-body__title`).text()).toBe('Installation Error')
  })
})

describe('installation progress: language of its own activity line', () => {
  it('shows "Preparing installation..." of a start in the language chosen while it is on screen', async () => {
    await open()
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(text('activity-status')).toBe('Preparing installation...')
    translator.locale.value = 'cn'
    await flushPromises()
    expect(text('activity-status')).toBe(messages.cn.installationProgress.preparing)
  })

  it('shows the repair\'s opening line in the language chosen while it is on screen, until the repair\'s own events', async () => {
    const stream = recordedStream('repair')
    await open({
      fixtures: backend({ fix_installation: () => new Promise(() => {}) }),
      path: {
        path: '/installation-progress',
        query: { mode: 'fix', id: 'v5-4-record', name: 'v5.4', path: '/home/user/.ombrix/v5.4/vesk-tarvik' },
        state: { repairRequest: 'v5-4-record' },
      },
    })
    expect(text('activity-status')).toBe('Repairing VESK-TARVIK Installation: v5.4...')
    translator.locale.value = 'cn'
    await flushPromises()
    expect(text('activity-status')).toBe(`${messages.cn.installationProgress.fixMode.title} v5.4...`)
    const [, first] = stream.events.find(([event]) => event === 'installation-progress')
    await emit('installation-progress', first)
    await pass(100)
    expect(text('activity-status')).toBe(first.message)
  })
})

describe('installation progress: log view', () => {
  async function withLines(count) {
    await open()
    for (let i = 1; i <= count; i++) mock.emit('log-message', { level: 'info', message: `line ${i}` })
    await flushPromises()
    await view.find('.n-collapse-item__header-main').trigger('click')
    await flushPromises()
  }
  const rows = () => view.findAll('.log-entry').map((w) => w.text())

  it('keeps the newest 1000 of 1001 lines and draws only a window of them', async () => {
    await withLines(1001)
    expect(text('log-count')).toBe('(1000 entries)')
    const shown = rows()
    expect(shown[0]).toBe('line 1001')
    // 300 px of 24 px rows plus two rows of margin on either side.
    expect(shown).toHaveLength(17)
    const bottom = view.find('.virtual-spacer-bottom').attributes('style')
    expect(bottom).toContain(`height: ${(1000 - 17) * 24}px`)
  })

  it('styles rows by level and marks WARN and ERR lines of other levels', async () => {
    await open()
    for (const [level, message] of [
      ['error', 'a'],
      ['warning', 'b'],
      ['success', 'c'],
      ['info', 'WARN: d'],
      ['info', 'e'],
    ])
      mock.emit('log-message', { level, message })
    await flushPromises()
    await view.find('.n-collapse-item__header-main').trigger('click')
    await flushPromises()
    expect(view.findAll('.log-entry').map((w) => w.classes().filter((c) => c !== 'log-entry').join(' '))).toEqual([
      'log-message',
      'log-message highlight',
      'log-message log-success',
      'log-message log-warning',
      'log-message log-error',
    ])
  })

  it('shows markup in a line as text', async () => {
    await open()
    mock.emit('log-message', { level: 'info', message: '<img src=x onerror=alert(1)>' })
    await flushPromises()
    await view.find('.n-collapse-item__header-main').trigger('click')
    await flushPromises()
    expect(view.find('.log-entry img').exists()).toBe(false)
    expect(rows()).toEqual(['<img src=x onerror=alert(1)>'])
  })

  it('does not move a reader who scrolled down; at the top new lines appear at the top', async () => {
    await withLines(100)
    const box = view.find(id('log-scroll'))
    box.element.scrollTop = 480
    await box.trigger('scroll')
    expect(rows()[0]).toBe('line 82') // row 18 of 100, newest first
    await emit('log-message', { level: 'info', message: 'line 101' })
    expect(rows()[0]).toBe('line 83')
    expect(box.element.scrollTop).toBe(480)

    box.element.scrollTop = 10
    await box.trigger('scroll')
    expect(rows()[0]).toBe('line 101')
    await emit('log-message', { level: 'info', message: 'line 102' })
    expect(rows()[0]).toBe('line 102')
    expect(box.element.scrollTop).toBe(0)
  })

  it('ignores scrolls of half a row or less', async () => {
    await withLines(100)
    const box = view.find(id('log-scroll'))
    box.element.scrollTop = 72
    await box.trigger('scroll')
    const before = rows()[0]
    box.element.scrollTop = 84
    await box.trigger('scroll')
    expect(rows()[0]).toBe(before)
    box.element.scrollTop = 97
    await box.trigger('scroll')
    expect(rows()[0]).not.toBe(before)
  })
})

describe('installation progress: leaving', () => {
  it('goes on to the next wizard step when given one', async () => {
    const nextstep = vi.fn()
    await open({ props: { nextstep }, path: '/wizard/9' })
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await progressEvent('complete', 100)
    await view.find(id('complete-button')).trigger('click')
    expect(nextstep).toHaveBeenCalledTimes(1)
    expect(router.currentRoute.value.path).toBe('/wizard/9')
  })

  it('goes to the welcome screen without a next step', async () => {
    await open()
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await progressEvent('complete', 100)
    await view.find(id('complete-button')).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/welcome')
  })

  it('"Go Back" after an error resets the wizard and goes to the welcome screen', async () => {
    await open()
    const wizard = useWizardStore()
    wizard.goToStep(9)
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await progressEvent('error', 0, { message: 'boom' })
    await view.find(id('go-back-button')).trigger('click')
    await flushPromises()
    expect(wizard.currentStep).toBe(1)
    expect(router.currentRoute.value.path).toBe('/welcome')
  })

  it('removes its listeners and releases the guard when it is left', async () => {
    await open()
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    expect(installationGuard.installationRunning).toBe(true)
    view.unmount()
    view = undefined
    await flushPromises()
    expect(installationGuard.installationRunning).toBe(false)
    for (const event of ['installation-progress', 'log-message', 'installation-plan']) {
      expect(mock.listenerCount(event)).toBe(0)
    }
  })
})

describe('installation progress: repair', () => {
  // As the dashboard opens it: the query names the installation, the history entry carries the request.
  const repairPath = {
    path: '/installation-progress',
    query: { mode: 'fix', id: 'inst-1', name: '<b>v5.4</b>', path: '/opt/v5.4', autotrack: 'true' },
    state: { repairRequest: 'inst-1' },
  }

  it('registers its listeners first, then starts the repair itself and follows it', async () => {
    const repair = gate(null)
    await open({ fixtures: backend({ fix_installation: repair.fixture }), path: repairPath })
    const order = mock.calls.map((c) => (c.command === 'plugin:event|listen' ? 'listen' : c.command))
    expect(order.indexOf('fix_installation')).toBeGreaterThan(order.lastIndexOf('listen'))
    expect(mock.callsOf('fix_installation').map((c) => c.args)).toEqual([{ id: 'inst-1' }])
    expect(mock.callsOf('start_installation')).toHaveLength(0)
    expect(text('installation-progress-title')).toBe('Repair Progress')
    expect(text('activity-status')).toBe('Repairing VESK-TARVIK Installation: <b>v5.4</b>...')
    expect(view.find('.activity-status b').exists()).toBe(false)
    expect(installationGuard.installationRunning).toBe(true)

    await progressEvent('tools', 60, { message: 'Installing tools' })
    await progressEvent('complete', 100, { message: 'Done', version: 'v5.4' })
    repair.release()
    await flushPromises()
    expect(text('complete-button')).toBe('Complete Repair')
    expect(text('summary-versions')).toBe('Repaired Version: v5.4')
    const success = usageEvents().filter((e) => e.name === 'GUI fix installation succeeded')
    expect(success).toHaveLength(1)
    expect(success[0].additionalData.version).toBe('v5.4')
    await view.find(id('complete-button')).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/version-management')
  })

  it('shows a rejected repair as failed and releases the guard', async () => {
    await open({ fixtures: backend({ fix_installation: { reject: 'Installation not found: inst-1' } }), path: repairPath })
    expect(text('error-title')).toBe('Error during repair progress:')
    expect(text('error-message-text')).toContain('Installation not found: inst-1')
    expect(installationGuard.installationRunning).toBe(false)
    expect(usageEvents().filter((e) => e.name === 'GUI fix installation failed')).toHaveLength(1)
  })

  it('finishes when the repair answers without a "complete" event', async () => {
    await open({ path: repairPath })
    expect(exists('finished-state')).toBe(true)
    expect(installationGuard.installationRunning).toBe(false)
  })

  it('starts no repair while the backend runs another installation', async () => {
    await open({ fixtures: backend({ is_installing: true }), path: repairPath })
    expect(mock.callsOf('fix_installation')).toHaveLength(0)
    expect(text('error-message-text')).toContain('An installation is already in progress')
    expect(installationGuard.installationRunning).toBe(false)
  })

  it('names an unknown version and path when the query has none, and repairs by the given id', async () => {
    await open({
      path: { path: '/installation-progress', query: { mode: 'fix' }, state: { repairRequest: 'inst-9' } },
      props: { fixVersionId: 'inst-9' },
      fixtures: backend({ fix_installation: () => new Promise(() => {}) }),
    })
    expect(text('activity-status')).toBe('Repairing VESK-TARVIK Installation: Unknown Version...')
    expect(mock.callsOf('fix_installation').map((c) => c.args)).toEqual([{ id: 'inst-9' }])
  })
})

describe('installation progress: a repair starts only from the dashboard', () => {
  const installation = { id: 'id-4', name: 'v5.4', path: '/home/u/.ombrix/v5.4', activationScript: '/s.sh' }
  const dashboard = () => ({
    ...backend({ fix_installation: () => new Promise(() => {}) }),
    get_operating_system: 'linux-debian',
    get_system_arch: 'x86_64',
    cpu_count: 8,
    get_system_info: 'OS: Debian 12',
    get_app_info: { version: '0.11.1' },
    check_elevated_permissions: false,
    get_installed_versions: [installation],
  })
  const repairs = () => mock.callsOf('fix_installation').length

  // The dashboard draws a tooltip per action: on a loaded machine this takes seconds.
  it('repairs once for the user\'s confirmation; back at that entry it starts nothing', async () => {
    await open({ component: RouterView, fixtures: dashboard(), path: '/version-management' })
    await view.find(id('fix-version-button-id-4')).trigger('click')
    await flushPromises()
    const confirm = [...document.querySelectorAll('.n-dialog__action .n-button')].find((b) => b.textContent.trim() === 'Reinstall')
    confirm.click()
    await pass(500)
    expect(router.currentRoute.value.path).toBe('/installation-progress')
    expect(repairs()).toBe(1)
    expect(mock.callsOf('fix_installation')[0].args).toEqual({ id: 'id-4' })
    expect(toasts()).toEqual(['Repair process started'])

    await progressEvent('complete', 100, { version: 'v5.4' })
    await view.find(id('complete-button')).trigger('click')
    await pass(500)
    expect(router.currentRoute.value.path).toBe('/version-management')

    router.back()
    await pass(500)
    expect(router.currentRoute.value.path).toBe('/installation-progress')
    expect(exists('fix-notice')).toBe(true)
    expect(repairs()).toBe(1)
    expect(installationGuard.installationRunning).toBe(false)
  })

  it('takes its "Repair process started" away when the repair fails at once', async () => {
    // The repair of an id the registry does not hold, as the backend's run sent it.
    const stream = recordedStream('repair-unknown-id')
    const fixtures = {
      ...dashboard(),
      get_installed_versions: [{ ...installation, id: 'nope' }],
      fix_installation: (_args, backendMock) => {
        for (const [event, payload] of stream.events) backendMock.emit(event, payload)
        return { reject: stream.answer.rejected }
      },
    }
    await open({ component: RouterView, fixtures, path: '/version-management' })
    await view.find(id('fix-version-button-nope')).trigger('click')
    await flushPromises()
    const confirm = [...document.querySelectorAll('.n-dialog__action .n-button')].find((b) => b.textContent.trim() === 'Reinstall')
    confirm.click()
    await pass(500)
    expect(mock.callsOf('fix_installation').map((c) => c.args)).toEqual([{ id: 'nope' }])
    expect(text('error-message-text')).toContain(stream.answer.rejected)
    expect(toasts()).toEqual([])
  })

  it.each([
    ['no request in the entry', {}],
    ['a request for another installation', { repairRequest: 'id-9' }],
  ])('starts no repair with %s', async (_, state) => {
    await open({
      fixtures: dashboard(),
      path: { path: '/installation-progress', query: { mode: 'fix', id: 'id-4', name: 'v5.4' }, state },
    })
    expect(repairs()).toBe(0)
    expect(exists('fix-notice')).toBe(true)
    expect(installationGuard.installationRunning).toBe(false)
  })
})

describe('installation progress route', () => {
  it('shows the heading and a Back button that the guard refuses while running', async () => {
    await open({ component: SimpleInstallatioProgressWrapper, fixtures: backend({ start_installation: () => new Promise(() => {}) }) })
    expect(view.find('.title').text()).toBe('Installation')
    expect(text('back-button')).toBe('Back')
    await view.find(id('start-installation-button')).trigger('click')
    await flushPromises()
    await view.find(id('back-button')).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/installation-progress')
    await progressEvent('error', 0, { message: 'x' })
    await view.find(id('back-button')).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/basic-installer')
  })
})
