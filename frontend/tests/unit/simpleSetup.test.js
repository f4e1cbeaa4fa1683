import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import SimpleSetup from '../../src/views/SimpleSetup.vue'
import GlobalProgress from '../../src/components/GlobalProgress.vue'
import CheckResultsList from '../../src/components/CheckResultsList.vue'
import { useAppStore } from '../../src/stores/app.js'
import { pageConfig } from '../../src/config.js'
import { finders, gate, id, mountScreen, pass, toasts, useScreenTests } from './support/screen.js'
import { recordedStream } from './support/streams.js'
import { messages } from '../../src/i18n/index.js'
import { SIMPLE_STEP_KEYS } from '../../src/lib/stages.js'

const PASSED = [
  { display_name: 'Python version', passed: true, hint: '' },
  { display_name: 'pip', passed: true, hint: '' },
]

/** A machine on which the one-click setup can start. */
const machine = (overrides = {}) => ({
  check_prerequisites_detailed: { all_ok: true, missing: [], can_verify: true, shell_failed: false },
  python_sanity_check: PASSED,
  get_settings: { path: '/home/user/.ombrix', tarvik_versions: null },
  get_tarvik_versions: [{ name: 'v5.4' }, { name: 'v5.3' }, { name: 'master' }],
  is_path_empty_or_nonexistent_command: true,
  track_event_command: null,
  set_versions: null,
  start_simple_setup: () => new Promise(() => {}),
  get_logs_folder: '/home/user/.local/share/rux/logs',
  show_in_folder: null,
  'plugin:opener|open_url': null,
  ...overrides,
})

let view
let mock
let router
let pinia
let translator

async function open(fixtures = machine(), options = {}) {
  ;({ wrapper: view, mock, router, pinia, translator } = await mountScreen(SimpleSetup, { fixtures, path: '/simple-setup', ...options }))
}
const { exists, text } = finders(() => view)
async function click(name) {
  await view.find(id(name)).trigger('click')
  await flushPromises()
}
async function emit(event, payload) {
  mock.emit(event, payload)
  await flushPromises()
}
const progress = (stage, percentage, extra = {}) =>
  emit('installation-progress', { stage, percentage, message: '', detail: null, version: null, ...extra })
const usageEvents = () => mock.callsOf('track_event_command').map((call) => call.args)

async function ready(fixtures) {
  await open(fixtures)
  await pass(300)
  expect(exists('ready-status')).toBe(true)
}
async function started(fixtures) {
  await ready(fixtures)
  await click('start-installation-button')
  expect(exists('installing-status')).toBe(true)
}

useScreenTests(() => {
  const mounted = view
  view = undefined
  return mounted
})

describe('simple setup: checks', () => {
  it('checks 300 ms after it is drawn, then offers the newest stable version in the default folder', async () => {
    await open()
    expect(exists('checking-status')).toBe(true)
    expect(text('checking-status')).toContain('Checking system requirements and prerequisites...')
    expect(exists('back-button')).toBe(false)
    await pass(299)
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(0)
    await pass(1)
    expect(text('summary-version')).toBe('v5.4')
    expect(text('summary-path')).toBe('/home/user/.ombrix')
    expect(text('summary-size')).toBe('~3.5 GB')
    expect(text('summary-time')).toBe('10-45 minutes')
    expect(view.findAll('.summary-label').map((label) => label.text())).toEqual([
      'Version:',
      'Installation Path:',
      'Estimated Size:',
      'Estimated Time:',
    ])
    expect(text('start-installation-button')).toBe('Start Installation')
    expect(exists('back-button')).toBe(true)
    expect(mock.callsOf('python_sanity_check').map((c) => c.args)).toEqual([{}])
    expect(mock.callsOf('get_tarvik_versions').map((c) => c.args)).toEqual([{ includeUnstable: false }])
    expect(mock.callsOf('is_path_empty_or_nonexistent_command').map((c) => c.args)).toEqual([
      { path: '/home/user/.ombrix', versions: ['v5.4'] },
    ])
  })

  it('takes the completed check of the app store without a new one, and waits for a running one', async () => {
    const check = gate({ all_ok: true, missing: [], can_verify: true })
    await open(machine({ check_prerequisites_detailed: check.fixture }), {})
    const app = useAppStore(pinia)
    app.checkPrerequisites()
    await pass(300)
    expect(exists('checking-status')).toBe(true)
    check.release()
    await flushPromises()
    await flushPromises()
    expect(exists('ready-status')).toBe(true)
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(1)
  })

  it.each([
    [
      'the shell cannot run',
      { check_prerequisites_detailed: { all_ok: false, missing: [], can_verify: false, shell_failed: true } },
      'Unable to Verify Prerequisites',
      'Basic shell execution failed on this system.',
      'The installer was unable to check for prerequisites. You can skip this check if you are certain the required tools are already installed.',
    ],
    [
      'the check cannot verify',
      { check_prerequisites_detailed: { all_ok: false, missing: [], can_verify: false, shell_failed: false } },
      'Unable to Verify Prerequisites',
      'A system error occurred while checking prerequisites.',
      'The installer was unable to check for prerequisites.',
    ],
    [
      'the check itself fails',
      { check_prerequisites_detailed: { reject: 'bash: not found' } },
      'Unable to Verify Prerequisites',
      'A system error occurred while checking prerequisites.',
      'You can skip this check',
    ],
    [
      'prerequisites are missing',
      { check_prerequisites_detailed: { all_ok: false, missing: ['git', 'cmake'], can_verify: true } },
      'Prerequisites Missing',
      'Some required dependencies are not installed.',
      'Please install the prerequisites and run the check again.\nYou can install missing prerequisites using your package manager (e.g., `sudo apt install -y git cmake` on Debian/Ubuntu, `sudo dnf install -y git cmake` on Fedora)',
    ],
    [
      'the stable versions list is empty',
      { get_tarvik_versions: [] },
      'System Check Failed',
      'Failed to verify system requirements.',
      'Error: Unable to fetch available VESK-TARVIK versions.',
    ],
    [
      'the first version has no name',
      { get_tarvik_versions: [{ label: 'v5.4' }] },
      'System Check Failed',
      'Failed to verify system requirements.',
      'Error: Unable to fetch available VESK-TARVIK versions.',
    ],
    [
      'the settings cannot be read',
      { get_settings: { reject: 'Settings are currently locked. Try again later.' } },
      'System Check Failed',
      'Failed to verify system requirements.',
      'Settings are currently locked. Try again later.',
    ],
    [
      'the Python check is refused',
      { python_sanity_check: { reject: 'no interpreter' } },
      'System Check Failed',
      'Failed to verify system requirements.',
      'no interpreter',
    ],
    [
      'the default folder is not empty',
      { is_path_empty_or_nonexistent_command: false },
      'Installation Path Not Empty',
      'The default installation path (/home/user/.ombrix/v5.4) is not empty.',
      'Please use custom installation to select a different path.',
    ],
  ])('ends on its error card when %s', async (_, overrides, title, message, details) => {
    await open(machine(overrides))
    await pass(300)
    expect(exists('error-status')).toBe(true)
    expect(view.find('.n-result-header__title').text()).toBe(title)
    expect(view.find('.n-result-header__description').text()).toBe(message)
    expect(view.find(`${id('error-details')} pre`).text()).toContain(details)
    const unverifiable = title === 'Unable to Verify Prerequisites'
    expect(exists('skip-prerequisites-button')).toBe(unverifiable)
    expect(view.find(id('error-icon')).attributes('style')).toContain(unverifiable ? '#faad14' : '#ff4d4f')
    for (const button of ['view-logs-button', 'retry-button', 'custom-installation-button', 'back-button']) expect(exists(button)).toBe(true)
  })

  it.each([
    ['an empty answer', [], 0],
    ['a failed item', [PASSED[0], { display_name: 'SSL module', passed: false, hint: 'Install libssl' }], 2],
    ['an answer that is no list', { passed: true }, 0],
  ])('shows "Python Not Configured" for %s, with its result rows and no details box', async (_, answer, rows) => {
    await open(machine({ python_sanity_check: answer }))
    await pass(300)
    expect(view.find('.n-result-header__title').text()).toBe('Python Not Configured')
    expect(view.find('.n-result-header__description').text()).toBe('Python >= 3.10 < 3.14 with pip, virtualenv, and SSL support is required.')
    expect(view.findAll('.check-results-row')).toHaveLength(rows)
    if (rows) expect(view.find('.check-results-row--failed').text()).toContain('Install libssl')
    expect(exists('error-details')).toBe(false)
    expect(mock.callsOf('get_settings')).toHaveLength(0)
  })

  it('skips an unverifiable check: only the version and the folder are checked', async () => {
    await open(machine({ check_prerequisites_detailed: { all_ok: false, missing: [], can_verify: false, shell_failed: true } }))
    await pass(300)
    expect(view.find('#skip-prerequisites-button').exists()).toBe(true)
    await click('skip-prerequisites-button')
    expect(exists('ready-status')).toBe(true)
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(1)
    expect(mock.callsOf('python_sanity_check')).toHaveLength(0)
    expect(mock.callsOf('get_tarvik_versions')).toHaveLength(1)
  })

  it('tries again with a forced check after the next drawing and 300 ms', async () => {
    await open(machine({ check_prerequisites_detailed: { all_ok: false, missing: ['git'], can_verify: true } }))
    await pass(300)
    mock.fixtures.check_prerequisites_detailed = { all_ok: true, missing: [], can_verify: true }
    await click('retry-button')
    expect(exists('checking-status')).toBe(true)
    await pass(299)
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(1)
    await pass(1)
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(2)
    expect(exists('ready-status')).toBe(true)
  })

  it.each([
    ['back-button', '/basic-installer'],
    ['custom-installation-button', '/wizard/1'],
  ])('%s on the error card goes to %s', async (button, target) => {
    await open(machine({ is_path_empty_or_nonexistent_command: false }))
    await pass(300)
    await click(button)
    expect(router.currentRoute.value.path).toBe(target)
  })

  it('opens the log folder, and says so when it cannot', async () => {
    await open(machine({ get_tarvik_versions: [] }))
    await pass(300)
    await click('view-logs-button')
    expect(mock.callsOf('show_in_folder').map((c) => c.args)).toEqual([{ path: '/home/user/.local/share/rux/logs' }])
    expect(toasts()).toEqual([])
    mock.fixtures.get_logs_folder = { reject: 'no home' }
    await click('view-logs-button')
    expect(toasts()).toEqual(['Failed to open logs folder'])
    mock.fixtures.get_logs_folder = ''
    await click('view-logs-button')
    expect(toasts()).toHaveLength(2)
    expect(mock.callsOf('show_in_folder')).toHaveLength(1)
    expect(exists('error-status')).toBe(true)
  })

  it('does nothing once the screen is left before the checks answer', async () => {
    const python = gate(PASSED)
    await open(machine({ python_sanity_check: python.fixture }))
    await pass(300)
    view.unmount()
    view = undefined
    python.release()
    await flushPromises()
    expect(mock.callsOf('get_settings')).toHaveLength(0)
  })
})

describe('simple setup: installation', () => {
  it('sends the started event, listens, writes the version shown and then starts the setup', async () => {
    await started()
    const order = mock.calls.map((c) => c.command)
    const start = order.indexOf('start_simple_setup')
    expect(order.indexOf('track_event_command')).toBeLessThan(start)
    expect(order.lastIndexOf('plugin:event|listen')).toBeLessThan(order.indexOf('set_versions'))
    expect(order.indexOf('set_versions')).toBeLessThan(start)
    expect(usageEvents()).toEqual([{ name: 'GUI simple installation started' }])
    expect(mock.callsOf('set_versions').map((c) => c.args)).toEqual([{ versions: ['v5.4'] }])
    expect(mock.callsOf('start_simple_setup').map((c) => c.args)).toEqual([{}])
    expect(mock.listenerCount('log-message')).toBe(1)
    expect(mock.listenerCount('installation-progress')).toBe(2) // the screen's and the progress block's
    expect(text('installation-title')).toBe('Installing VESK-TARVIK')
    expect(text('installation-message')).toBe('Preparing installation...')
    expect(exists('back-button')).toBe(false)
    expect(exists('installation-log')).toBe(false)
  })

  it('starts with a usage service that fails', async () => {
    await started(machine({ track_event_command: { reject: 'offline' } }))
    expect(mock.callsOf('start_simple_setup')).toHaveLength(1)
  })

  it('moves its heading forward only, and a download above 10 % is the extract step', async () => {
    await started()
    await progress('checking', 0, { message: 'Starting simple setup' })
    expect(text('installation-title')).toBe('Check')
    await progress('download', 35, { message: 'Cloning' })
    expect(text('installation-title')).toBe('Download')
    expect(text('installation-message')).toBe('Cloning')
    await progress('download', 0, { message: 'Cloning v5.4' })
    expect(text('installation-title')).toBe('Download')
    await progress('python', 5)
    expect(text('installation-title')).toBe('Python')
    await progress('tools', 50)
    expect(text('installation-title')).toBe('Python')
    await progress('configure', 60)
    expect(text('installation-title')).toBe('Configure')
  })

  it.each([
    [10, 'download', true],
    [50, 'tool', true],
    [90, 'loading', true],
  ])('at %i %% the status icon is the %s icon, rotating', async (percentage, icon, rotating) => {
    await started()
    await progress('tools', percentage)
    expect(view.find(id('status-icon')).attributes('data-icon')).toBe(icon)
    expect(view.find(id('status-icon')).classes('rotating')).toBe(rotating)
  })

  it('collects log lines with their level and shows them in the collapsible log', async () => {
    await started()
    await emit('log-message', { level: 'info', message: 'Version selected: v5.4' })
    await emit('log-message', { level: 'warning', message: '<b>slow</b> mirror' })
    expect(exists('installation-log')).toBe(true)
    await view.find(`${id('installation-log')} .n-collapse-item__header-main`).trigger('click')
    await flushPromises()
    expect(view.find(id('log-content')).text()).toBe('[info] Version selected: v5.4\n[warning] <b>slow</b> mirror')
    expect(view.find(`${id('log-content')} b`).exists()).toBe(false)
  })

  it('completes on a "configure" event at 100 %, reports success once and shows the next steps', async () => {
    await started()
    await progress('configure', 100, { message: 'Done', version: 'v5.4' })
    expect(exists('complete-status')).toBe(true)
    await progress('complete', 100, { message: 'Installation complete' })
    expect(exists('complete-status')).toBe(true)
    const succeeded = usageEvents().filter((e) => e.name === 'GUI simple installation succeeded')
    expect(succeeded).toHaveLength(1)
    expect(succeeded[0].additionalData.version).toBe('v5.4')
    expect(typeof succeeded[0].additionalData.duration_seconds).toBe('number')
    expect(view.find('.n-result-header__title').text()).toBe('Installation Complete!')
    expect(view.findAll('[data-id^="next-step-"]').map((li) => li.text())).toEqual([
      'Open a new TARVIK terminal using the icon on version manager screen or by sourcing activation script in any open terminal.',
      'The activation script can be found in `~/.ombrix/tools/` folder',
      "Run 'source ~/.ombrix/tools/activate_tarvik_v5.4.sh' to activate the TARVIK environment",
      "Run 'tarvik.py build' to build your project",
    ])
    expect(view.find(`${id('next-step-3')} code`).text()).toBe('source ~/.ombrix/tools/activate_tarvik_v5.4.sh')
    expect(exists('back-button')).toBe(true)
    await click('dashboard-button')
    expect(router.currentRoute.value.path).toBe('/version-management')
  })

  it('goes on past a version\'s "complete" below 100 % until the final event, and reports the version shown', async () => {
    await started()
    await progress('complete', 90)
    expect(exists('installing-status')).toBe(true)
    expect(usageEvents().some((e) => e.name === 'GUI simple installation succeeded')).toBe(false)
    await progress('configure', 93, { message: 'Configuration saved' })
    expect(exists('installing-status')).toBe(true)
    await progress('complete', 100)
    expect(exists('complete-status')).toBe(true)
    expect(usageEvents().at(-1)).toMatchObject({ name: 'GUI simple installation succeeded', additionalData: { version: 'v5.4' } })
  })

  it('shows a failed registry write after a version\'s "complete" as the failure', async () => {
    await started()
    await progress('complete', 90, { version: 'v5.4' })
    await progress('error', 0, { message: 'Failed to save the installation record', detail: 'Permission denied' })
    expect(exists('error-status')).toBe(true)
    expect(view.find('.n-result-header__title').text()).toBe('Installation Failed')
    expect(usageEvents().filter((e) => e.name === 'GUI simple installation succeeded')).toHaveLength(0)
  })

  it('completes when the setup answers without a final event', async () => {
    const run = gate(null)
    await started(machine({ start_simple_setup: run.fixture }))
    await progress('complete', 90)
    expect(exists('installing-status')).toBe(true)
    run.release()
    await flushPromises()
    expect(exists('complete-status')).toBe(true)
  })

  it('opens the getting-started guide, and says so when it cannot', async () => {
    await started()
    await progress('complete', 100)
    await click('view-documentation-button')
    expect(mock.callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([{ url: pageConfig.gettingStartedUrl }])
    mock.fixtures['plugin:opener|open_url'] = { reject: 'no browser' }
    await click('view-documentation-button')
    expect(toasts()).toEqual(['Failed to open documentation'])
    expect(exists('complete-status')).toBe(true)
  })

  it('shows an error event, reports it once, and keeps it when the setup then rejects', async () => {
    const run = gate(null)
    await started(machine({ start_simple_setup: run.fixture }))
    await progress('tools', 50, { version: 'v5.4' })
    await progress('error', 0, { message: 'Failed to install tool openocd', detail: 'checksum mismatch', version: 'v5.4' })
    expect(exists('error-status')).toBe(true)
    expect(view.find('.n-result-header__title').text()).toBe('Installation Failed')
    expect(view.find('.n-result-header__description').text()).toBe('Failed to install tool openocd')
    expect(view.find(`${id('error-details')} pre`).text()).toBe('checksum mismatch')
    run.fail('Failed to install tool openocd')
    await flushPromises()
    expect(view.find('.n-result-header__title').text()).toBe('Installation Failed')
    const failed = usageEvents().filter((e) => e.name === 'GUI simple installation failed')
    expect(failed).toHaveLength(1)
    expect(failed[0].additionalData).toMatchObject({
      version: 'v5.4',
      errorMessage: 'Failed to install tool openocd',
      errorDetails: 'checksum mismatch',
    })
    expect(exists('skip-prerequisites-button')).toBe(false)
  })

  it('shows "Installation failed" for an error event without a message', async () => {
    await started()
    await progress('error', 0)
    expect(view.find('.n-result-header__description').text()).toBe('Installation failed')
    expect(exists('error-details')).toBe(false)
  })

  it.each([
    ['the setup', { start_simple_setup: { reject: 'Lock error' } }, 'Lock error'],
    ['writing the version', { set_versions: { reject: 'Failed to obtain lock on AppState. Please retry the last action later.' } }, 'Failed to obtain lock on AppState. Please retry the last action later.'],
  ])('shows a refusal of %s as "Failed to Start Installation" and reports it once', async (_, overrides, message) => {
    await ready(machine(overrides))
    await click('start-installation-button')
    expect(view.find('.n-result-header__title').text()).toBe('Failed to Start Installation')
    expect(view.find('.n-result-header__description').text()).toBe(message)
    expect(usageEvents().filter((e) => e.name === 'GUI simple installation failed')).toHaveLength(1)
  })

  it('shows each log line once after Try Again and a new start', async () => {
    const first = gate(null)
    await started(machine({ start_simple_setup: first.fixture }))
    await progress('error', 0, { message: 'No network' })
    first.fail('No network')
    await flushPromises()
    mock.fixtures.start_simple_setup = () => new Promise(() => {})
    await click('retry-button')
    await pass(300)
    expect(exists('ready-status')).toBe(true)
    await click('start-installation-button')
    expect(mock.listenerCount('log-message')).toBe(1)
    await emit('log-message', { level: 'info', message: 'second run' })
    await view.find(`${id('installation-log')} .n-collapse-item__header-main`).trigger('click')
    await flushPromises()
    expect(view.find(id('log-content')).text()).toBe('[info] second run')
    await progress('complete', 100)
    expect(usageEvents().map((e) => e.name)).toEqual([
      'GUI simple installation started',
      'GUI simple installation failed',
      'GUI simple installation started',
      'GUI simple installation succeeded',
    ])
  })

  it('stops listening when the screen is left', async () => {
    await started()
    expect(mock.listenerCount('log-message')).toBe(1)
    view.unmount()
    view = undefined
    await flushPromises()
    expect(mock.listenerCount('log-message')).toBe(0)
    expect(mock.listenerCount('installation-progress')).toBe(0)
  })
})

describe('simple setup: the backend\'s own run', () => {
  // The one-click setup of the version the screen sets, as the backend's
  // tests record it (its own checks and steps, then the batch installation
  // of that version with its tools), 2 s apart.
  it('shows every step of every tool, the last one\'s included, on its status line and in its progress block', async () => {
    await started()
    const seen = []
    for (const [event, payload] of recordedStream('simple-setup').events) {
      await emit(event, payload)
      await pass(2000)
      if (event !== 'installation-progress' || !exists('installing-status')) continue
      seen.push({
        line: text('installation-message'),
        block: text('progress-message'),
        bar: Number(view.find(`${id('global-progress')} .n-progress`).attributes('aria-valuenow')),
        payload,
      })
    }
    expect(seen.map((s) => s.line)).toEqual(seen.map((s) => s.payload.message))
    for (const s of seen) expect(s.block.startsWith(s.payload.message), `${s.block} for ${s.payload.message}`).toBe(true)
    const lines = seen.map((s) => s.line)
    expect(lines).toContain('Verifying: vesk rom elfs')
    expect(lines.indexOf('All tools downloaded')).toBe(lines.indexOf('Installed: vesk rom elfs') + 1)
    const bars = seen.map((s) => s.bar)
    expect(bars).toEqual([...bars].sort((a, b) => a - b))
    expect(exists('complete-status')).toBe(true)
  })

  it('shows the setup\'s own steps first, and holds the bar where they left it when the installation starts from 0', async () => {
    await started()
    const seen = []
    for (const [event, payload] of recordedStream('simple-setup').events) {
      await emit(event, payload)
      await pass(2000)
      if (event !== 'installation-progress' || !exists('installing-status')) continue
      const bar = Number(view.find(`${id('global-progress')} .n-progress`).attributes('aria-valuenow'))
      seen.push({ line: text('installation-message'), bar, payload })
    }
    const own = ['Starting setup...', 'Prerequisites verified', 'Python is ready', 'IDE feature configured', 'Starting installation...']
    expect(seen.slice(0, own.length).map((s) => s.line)).toEqual(own)
    expect(seen.slice(0, own.length).map((s) => s.bar)).toEqual([0, 10, 20, 35, 35])
    const batchStart = seen.find((s) => s.payload.message === 'Starting installation of 1 VESK-TARVIK version')
    expect(batchStart.payload.percentage).toBe(0)
    expect(batchStart.bar).toBe(35)
    // The version's own work moves it on from there.
    expect(seen.find((s) => s.payload.message === 'VESK-TARVIK v5.4 ready for tools installation').bar).toBeGreaterThan(35)
    expect(exists('complete-status')).toBe(true)
  })
})

describe('simple setup: language', () => {
  it('shows the steps of its progress block in the language chosen while they are on screen', async () => {
    await started()
    const steps = () => view.findAll('[data-id^="progress-step-"]').map((w) => w.text())
    const of = (table) => SIMPLE_STEP_KEYS.map((key) => table.simpleSetup.installation.steps[key].title)
    const shows = (titles) => steps().every((step, index) => step.includes(titles[index]))
    expect(steps()).toHaveLength(SIMPLE_STEP_KEYS.length)
    expect(shows(of(messages.en))).toBe(true)
    translator.locale.value = 'cn'
    await flushPromises()
    expect(shows(of(messages.cn))).toBe(true)
    expect(shows(of(messages.en))).toBe(false)
  })
})

describe('simple setup: language of its failure', () => {
  it.each([
    ['en', 'Installation Failed'],
    ['cn', messages.cn.simpleSetup.error.title],
  ])('titles a failed run in the language chosen (%s)', async (locale, wanted) => {
    await started()
    translator.locale.value = locale
    await flushPromises()
    await progress('error', 0, { message: 'Tools setup failed', detail: 'no space left' })
    expect(view.find('.n-result-header__title').text()).toBe(wanted)
    expect(messages.cn.simpleSetup.error.title).not.toBe('Installation Failed')
  })
})

describe('simple setup: language of its heading', () => {
  it('shows the heading of the step under way in the language chosen while it is on screen', async () => {
    await started()
    const [, first] = recordedStream('install-one-version').events.find(([event]) => event === 'installation-progress')
    await emit('installation-progress', first)
    const steps = (locale) => messages[locale].simpleSetup.installation.steps
    const step = Object.keys(steps('en')).find((key) => steps('en')[key].title === text('installation-title'))
    expect(step).toBeDefined()
    translator.locale.value = 'cn'
    await flushPromises()
    expect(text('installation-title')).toBe(steps('cn')[step].title)
    expect(steps('cn')[step].title).not.toBe(steps('en')[step].title)
  })
})

describe('progress block', () => {
  const steps = ['A', 'B', 'C'].map((title) => ({ title, description: `${title} step` }))
  let block
  async function mountBlock(props) {
    ;({ wrapper: block, mock } = await mountScreen(GlobalProgress, { props: { eventChannel: 'installation-progress', ...props } }))
  }
  const blockText = (name) => block.find(id(name)).text()
  const send = async (payload) => {
    mock.emit('installation-progress', payload)
    await flushPromises()
  }
  afterEach(() => block?.unmount())

  it('estimates 3m 0s at 25 % after 60 s', async () => {
    await mountBlock({ showDetails: true, initialMessage: 'Preparing' })
    expect(blockText('progress-message')).toBe('Preparing')
    expect(blockText('progress-status')).toBe('In progress')
    expect(block.find(id('progress-time')).exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(60000)
    await send({ stage: 'download', percentage: 25, message: '' })
    expect(blockText('progress-time')).toBe('Est. time remaining: 3m 0s')
    await vi.advanceTimersByTimeAsync(60000)
    expect(blockText('progress-time')).toBe('Est. time remaining: 6m 0s')
  })

  it.each([
    [{ stage: 'tools', message: 'Installing openocd', detail: 'v0.12' }, 'Installing openocd - v0.12'],
    [{ stage: 'tools', message: 'Installing openocd', detail: null }, 'Installing openocd'],
    [{ stage: 'python', message: '' }, 'Configuring Python...'],
    [{ stage: 'error' }, 'Installation failed'],
    [{ percentage: 5 }, 'Start'],
  ])('shows the message of %j as %j', async (payload, shown) => {
    await mountBlock({ initialMessage: 'Start' })
    await send(payload)
    expect(blockText('progress-message')).toBe(shown)
  })

  it('follows the stages on its status line and step bar, and holds the percentage to 0..100', async () => {
    await mountBlock({ showDetails: true, steps })
    const states = () => block.findAll('[data-id^="progress-step-"]').map((s) => s.attributes('data-state'))
    expect(states()).toEqual(['process', 'wait', 'wait'])
    await send({ stage: 'paused', percentage: -5 })
    expect(states()).toEqual(['process', 'wait', 'wait'])
    expect(block.find('.n-progress').attributes('aria-valuenow')).toBe('0')
    await send({ stage: 'download', percentage: 140 })
    expect(states()).toEqual(['finish', 'finish', 'process'])
    expect(block.find('.n-progress').attributes('aria-valuenow')).toBe('100')
    // The bar never falls during a run.
    await send({ stage: 'paused', percentage: 40 })
    expect(states()).toEqual(['finish', 'finish', 'process'])
    expect(block.find('.n-progress').attributes('aria-valuenow')).toBe('100')
    await send({ stage: 'prerequisites' })
    await send({ stage: 'error' })
    expect(states()).toEqual(['finish', 'process', 'wait'])
    expect(blockText('progress-status')).toBe('Failed')
    expect(block.find(id('progress-spinner')).exists()).toBe(false)
    await send({ stage: 'complete' })
    expect(blockText('progress-status')).toBe('Completed')
    expect(states()).toEqual(['finish', 'finish', 'process'])
  })

  it('carries its alignment and colour scheme and stops listening when removed', async () => {
    await mountBlock({ messagePosition: 'left', colorScheme: 'error' })
    expect(block.find(id('global-progress')).classes()).toEqual(expect.arrayContaining(['global-progress', 'align-left', 'theme-error']))
    expect(block.find('.progress-info').classes('has-spinner')).toBe(true)
    expect(mock.listenerCount('installation-progress')).toBe(1)
    block.unmount()
    block = undefined
    await flushPromises()
    expect(mock.listenerCount('installation-progress')).toBe(0)
  })
})

describe('check results list', () => {
  it('shows a mark, the name (also under displayName) and the hint, and nothing for an empty list', async () => {
    const { wrapper } = await mountScreen(CheckResultsList, {
      props: {
        items: [
          { display_name: 'Python version', passed: true, hint: '' },
          { displayName: 'SSL module', passed: false, hint: 'Install libssl-dev' },
        ],
      },
    })
    const rows = wrapper.findAll('.check-results-row')
    expect(rows.map((r) => r.find('.check-results-icon').text())).toEqual(['✓', '✗'])
    expect(rows.map((r) => r.find('.check-results-label').text())).toEqual(['Python version', 'SSL module'])
    expect(rows[0].find('.check-results-hint').exists()).toBe(false)
    expect(rows[1].classes('check-results-row--failed')).toBe(true)
    expect(rows[1].find('.check-results-hint').text()).toBe('Install libssl-dev')
    wrapper.unmount()
    const empty = await mountScreen(CheckResultsList, { props: { items: [] } })
    expect(empty.wrapper.find('.check-results-list').exists()).toBe(false)
    empty.wrapper.unmount()
  })
})
