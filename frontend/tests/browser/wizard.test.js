// The installation wizard in Debian's Chromium over the bridge stand-in:
// the whole journey from the prerequisites check to the completion step,
// with a screenshot of every step.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, drawnStates, linuxMachine, openPage, pageUnderTest, recordDrawing, screenshot, shownMessages } from './harness.js'

const site = pageUnderTest()

// The machine of the shell's tests, with the wizard's commands. Prerequisites
// and Python start out failing so their steps stay on screen until fixed.
const wizardMachine = `(() => {
  const machine = ${linuxMachine}
  const version = (name, fields) => Object.assign(
    { name, category: 'stable', old: false, pre_release: false, latest: false, selected: false, is_master: false }, fields)
  return Object.assign(machine, {
    check_prerequisites_detailed: { all_ok: false, missing: ['ninja'], can_verify: true, shell_failed: false },
    get_prequisites: ['git', 'cmake', 'ninja', 'wget', 'flex', 'bison', 'gperf', 'ccache'],
    python_sanity_check: [
      { display_name: 'Python 3.11.2', passed: true, hint: null },
      { display_name: 'venv module', passed: false, hint: 'Install python3-venv' },
    ],
    get_available_targets: [{ name: 'vesk32' }, { name: 'vesk32s3' }, { name: 'vesk32c6' }, { name: 'vesk32h2' }],
    set_targets: null,
    get_tarvik_versions: [
      version('v5.4', { latest: true, selected: true }),
      version('v5.3'),
      version('v4.4', { old: true }),
      version('v6.0-rc1', { category: 'pre_release', pre_release: true }),
      version('master', { category: 'development', is_master: true }),
    ],
    set_versions: null,
    get_tarvik_mirror_urls: { mirrors: ['https://a.example/tarvik', 'https://b.example/tarvik'], selected: 'https://a.example/tarvik' },
    get_tarvik_mirror_latency_entries: { entries: [
      { url: 'https://a.example/tarvik', latency: 120 }, { url: 'https://b.example/tarvik', latency: 80 }] },
    get_tools_mirror_urls: { mirrors: ['https://a.example/tools', 'https://b.example/tools'], selected: 'https://a.example/tools' },
    get_tools_mirror_latency_entries: { entries: [
      { url: 'https://a.example/tools', latency: 55 }, { url: 'https://b.example/tools', latency: null }] },
    set_tarvik_mirror: null,
    set_tools_mirror: null,
    set_pypi_mirror: null,
    get_features_list_all_versions: [
      { version: 'v5.4', features: [
        { name: 'core', description: 'The framework and its build system', optional: false, requirement_path: 'tools/requirements/requirements.core.txt' },
        { name: 'docs', description: 'Documentation builder', optional: true, requirement_path: 'tools/requirements/requirements.docs.txt' },
        { name: 'ci', optional: true, requirement_path: 'tools/requirements/requirements.ci.txt' }] },
      { version: 'master', features: [
        { name: 'core', description: 'The framework and its build system', optional: false, requirement_path: 'x' }] },
    ],
    get_selected_features_per_version: {},
    set_selected_features_per_version: null,
    get_tools_list_all_versions: [
      { version: 'v5.4', tools: [
        { name: 'vesk-toolchain', description: 'Compiler for the VESK chips', install: 'always', editable: false },
        { name: 'cmake', description: 'Build system', install: 'always', editable: false },
        { name: 'openocd', description: 'On-chip debugger', install: 'on_request', editable: false },
        { name: 'qemu', description: 'Emulator', install: 'on_request', editable: false }] },
      { version: 'master', tools: [
        { name: 'vesk-toolchain', description: 'Compiler for the VESK chips', install: 'always', editable: false }] },
    ],
    get_selected_tools_per_version: { 'v5.4': ['qemu'] },
    set_selected_tools_per_version: null,
    get_installation_path: '',
    is_path_empty_or_nonexistent_command: (args) => !args.path.startsWith('/opt'),
    is_path_tarvik_directory: false,
    'plugin:dialog|open': '/home/user/sdk',
    'plugin:path|join': (args) => args.paths.join('/'),
    set_installation_path: null,
    get_settings: { path: '/home/user/sdk/.ombrix', tarvik_versions: ['v5.4', 'master'] },
    track_event_command: null,
    is_installing: false,
    start_installation: () => new Promise(() => {}),
    'plugin:dialog|save': '/home/user/rux_config.toml',
    save_config: null,
    reset_settings_to_default: null,
  })
})()`

/** Waits for a step's screen to be in place (the slide has ended). */
async function atStep(page, number, id) {
  await page.waitForFunction((n) => document.querySelector('[data-id="wizard-step-indicator"]')?.textContent.trim() === `Step ${n}`, number)
  await page.waitForSelector(`[data-id="${id}"]`, { state: 'visible' })
  await page.waitForFunction(
    () => document.querySelectorAll('.wizard-content > *').length === 1 && !document.querySelector('.wizard-content [class*="slide-"]'),
  )
  await page.waitForTimeout(100)
}

/** A screenshot once the kit's own animations (check marks, ripples) have ended. */
async function shot(page, name) {
  await page.waitForTimeout(400)
  await screenshot(page, name)
}

const setFixture = (page, name, value) =>
  page.evaluate(([n, v]) => (window.__RUX_IPC__.fixtures[n] = v), [name, value])

describe('the installation wizard', () => {
  let page
  let context
  let consoleErrors
  before(async () => {
    ;({ page, context, consoleErrors } = await openPage(site.browser, { fixtures: wizardMachine }))
    await recordDrawing(context, shownMessages)
    await page.goto(`${site.url}#/wizard/1`)
    await page.waitForSelector('.app-header')
    await page.waitForSelector('.splash-screen', { state: 'detached' })
  })
  after(() => context?.close())

  it('checks the prerequisites and moves on once nothing is missing', async () => {
    await atStep(page, 1, 'wizard-prerequisites')
    await page.waitForSelector('[data-id="prerequisites-missing"]')
    assert.match(await page.locator('[data-id="prerequisites-hint"]').textContent(), /sudo apt install -y ninja/)
    assert.equal((await page.locator('[data-id="prerequisites-progress"]').textContent()).trim(), '88%')
    await shot(page, 'wizard-1-prerequisites')
    await setFixture(page, 'check_prerequisites_detailed', { all_ok: true, missing: [], can_verify: true, shell_failed: false })
    await page.click('[data-id="prerequisites-check"]')
    await atStep(page, 2, 'wizard-python')
  })

  it('shows the failed Python check and moves on once it passes', async () => {
    await page.waitForSelector('.check-results-row--failed')
    await shot(page, 'wizard-2-python')
    await setFixture(page, 'python_sanity_check', [
      { display_name: 'Python 3.11.2', passed: true },
      { display_name: 'venv module', passed: true },
    ])
    await page.click('[data-id="python-recheck"]')
    await atStep(page, 3, 'wizard-targets')
  })

  it('chooses two targets', async () => {
    await page.click('[data-id="target-vesk32s3"]')
    await page.click('[data-id="target-vesk32"]')
    await shot(page, 'wizard-3-targets')
    await page.click('[data-id="targets-continue"]')
    await atStep(page, 4, 'wizard-versions')
    assert.deepEqual((await callsOf(page, 'set_targets')).map((c) => c.args), [{ targets: ['vesk32s3', 'vesk32'] }])
  })

  it('chooses the versions', async () => {
    await page.click('[data-id="versions-show-old-stable"]')
    await page.waitForSelector('[data-id="versions-old-stable"]')
    await page.click('[data-id="version-master"]')
    await shot(page, 'wizard-4-versions')
    await page.click('[data-id="versions-continue"]')
    await atStep(page, 5, 'wizard-mirrors')
    assert.deepEqual((await callsOf(page, 'set_versions')).map((c) => c.args), [{ versions: ['v5.4', 'master'] }])
  })

  it('wraps a mirror address only at its separators', async () => {
    await page.waitForSelector('[data-id="mirror-tarvik-0"] .mirror-url')
    const lines = await page.evaluate(() => {
      const url = document.querySelector('[data-id="mirror-tarvik-0"] .mirror-url')
      const style = url.getAttribute('style')
      // A column narrower than the address, wider than any one of its names.
      url.style.display = 'inline-block'
      url.style.width = '80px'
      const chars = []
      const walker = document.createTreeWalker(url, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.length; i++) {
          const range = document.createRange()
          range.setStart(node, i)
          range.setEnd(node, i + 1)
          chars.push({ c: node.data[i], top: range.getClientRects()[0]?.top ?? null })
        }
      }
      if (style === null) url.removeAttribute('style')
      else url.setAttribute('style', style)
      const joins = []
      for (let i = 1; i < chars.length; i++) if (chars[i].top > chars[i - 1].top + 1) joins.push(chars[i - 1].c + chars[i].c)
      return { text: chars.map((x) => x.c).join(''), joins }
    })
    assert.equal(lines.text, 'https://a.example/tarvik')
    assert.ok(lines.joins.length >= 2, `the address wraps: ${JSON.stringify(lines)}`)
    for (const join of lines.joins) assert.match(join, /^\/.|^.[.-]$/, `a line ends after "/" or before "." or "-": ${JSON.stringify(lines)}`)
  })

  it('takes the fastest mirrors unless the user picks one', async () => {
    await page.waitForSelector('[data-id="mirror-tarvik-1"].selected')
    assert.equal(await page.locator('[data-id="mirror-tools-1"] .mirror-ping').textContent(), 'Timeout')
    const columns = await page.evaluate(() => getComputedStyle(document.querySelector('.mirror-sections')).gridTemplateColumns.split(' ').length)
    assert.equal(columns, 3)
    await shot(page, 'wizard-5-mirrors')
    await page.click('[data-id="mirror-pypi-0"]')
    await page.click('[data-id="mirrors-continue"]')
    await atStep(page, 6, 'wizard-features')
    const set = async (command) => (await callsOf(page, command)).map((c) => c.args.mirror)
    assert.deepEqual(await set('set_tarvik_mirror'), ['https://b.example/tarvik'])
    assert.deepEqual(await set('set_tools_mirror'), ['https://a.example/tools'])
    assert.deepEqual(await set('set_pypi_mirror'), ['https://a.example/pypi'])
  })

  it('chooses the features of each version', async () => {
    await page.click('[data-id="feature-docs"]')
    await page.waitForSelector('[data-id="feature-docs"].selected')
    assert.equal(await page.locator('[data-id="features-summary"]').textContent(), '2 version(s): v5.4: 2/3, master: 1/1')
    await shot(page, 'wizard-6-features')
    await page.click('[data-id="features-continue"]')
    await atStep(page, 7, 'wizard-tools')
    assert.deepEqual((await callsOf(page, 'set_selected_features_per_version')).map((c) => c.args), [
      { featuresMap: { 'v5.4': ['core', 'docs'], master: ['core'] } },
    ])
  })

  it('chooses the tools, the saved one ticked again', async () => {
    await page.waitForSelector('[data-id="tool-qemu"].selected')
    await page.click('[data-id="tool-openocd"]')
    await shot(page, 'wizard-7-tools')
    await page.click('.n-tabs-tab:has-text("master")')
    await page.waitForSelector('[data-id="tools-no-optional"]', { state: 'visible' })
    await page.click('[data-id="tools-continue"]')
    await atStep(page, 8, 'wizard-path')
    assert.deepEqual((await callsOf(page, 'set_selected_tools_per_version')).map((c) => c.args), [
      { toolsMap: { 'v5.4': ['vesk-toolchain', 'cmake', 'qemu', 'openocd'], master: ['vesk-toolchain'] } },
    ])
  })

  it('checks the folder the user types and the one chosen through the dialog', async () => {
    assert.equal(await page.locator('[data-id="path-continue"]').isDisabled(), true)
    await page.fill('[data-id="path-input"] input', '/opt/taken')
    await page.waitForSelector('[data-id="path-message"].invalid')
    await page.click('[data-id="path-browse"]')
    await page.waitForSelector('[data-id="path-updated"]')
    await page.waitForSelector('[data-id="path-message"].valid')
    assert.equal((await page.locator('[data-id="path-message"]').textContent()).trim(), 'Path /home/user/sdk/.ombrix is valid.')
    await shot(page, 'wizard-8-path')
    await page.click('[data-id="path-continue"]')
    await atStep(page, 9, 'installation-progress')
    assert.deepEqual((await callsOf(page, 'set_installation_path')).map((c) => c.args), [{ path: '/home/user/sdk/.ombrix' }])
  })

  it('installs, following the plan, the progress and the log, with the step list locked', async () => {
    await page.click('[data-id="start-installation-button"]')
    await page.waitForSelector('[data-id="running-state"]')
    await page.waitForFunction(() => window.__RUX_IPC__.callsOf('start_installation').length === 1)
    const emit = (event, payload) => page.evaluate(([e, p]) => window.__RUX_IPC__.emit(e, p), [event, payload])
    const progress = (stage, percentage, message, version = 'v5.4') =>
      emit('installation-progress', { stage, percentage, message, detail: null, version })
    const activeStage = () =>
      page.evaluate(() => document.querySelector('[data-id="installation-steps"] [data-state="active"]')?.dataset.id)
    await emit('installation-plan', { total_versions: 2, versions: ['v5.4', 'master'], current_version_index: 0 })
    await emit('log-message', { level: 'info', message: 'Cloning the framework into /home/user/sdk/.ombrix', timestamp: '2026-12-15T12:00:00+00:00' })
    await progress('download', 10, 'Cloning the framework')
    await page.waitForFunction(() => document.querySelector('[data-id="installation-steps"] [data-state="active"]')?.dataset.id === 'step-item-2')
    await progress('download', 11, 'Fetching the submodules')
    await page.waitForFunction(() => document.querySelector('[data-id="installation-steps"] [data-state="active"]')?.dataset.id === 'step-item-3')
    assert.equal(await activeStage(), 'step-item-3')
    await page.waitForSelector('[data-id="plan-version-1"]')
    await shot(page, 'wizard-9-installation')

    await page.click('[data-id="wizard-step-3"]')
    // The router puts a typed address back (refused) or draws its screen (taken).
    const at = await page.evaluate(() => location.hash)
    await page.evaluate(() => (location.hash = '#/welcome'))
    await page.waitForFunction((back) => location.hash === back || !!document.querySelector('[data-id="screen-Welcome"]'), at)
    assert.equal(await page.evaluate(() => location.hash), at)
    assert.equal((await page.locator('[data-id="wizard-step-indicator"]').textContent()).trim(), 'Step 9')

    await progress('complete', 90, 'master installed', 'master')
    await progress('configure', 93, 'Configuration saved', null)
    await page.waitForFunction(() => document.querySelector('[data-id="activity-status"]')?.textContent === 'Configuration saved')
    assert.equal(await page.locator('[data-id="complete-button"]').count(), 0)
    await progress('complete', 100, 'Installation complete', null)
    await page.waitForSelector('[data-id="complete-button"]')
    await page.click('[data-id="complete-button"]')
    await atStep(page, 10, 'wizard-complete')
  })

  it('draws the completion step\'s buttons white, the home button\'s words red and the exit button blue', async () => {
    await page.addStyleTag({ content: '.complete-actions .n-button { transition: none !important; }' })
    const look = () =>
      page.$$eval('.complete-actions .n-button', (buttons) =>
        buttons.map((b) => ({ id: b.dataset.id, face: getComputedStyle(b).backgroundColor, text: getComputedStyle(b).color })),
      )
    const drawn = [
      { id: 'complete-save', face: 'rgb(255, 255, 255)', text: 'rgb(31, 41, 55)' },
      { id: 'complete-home', face: 'rgb(255, 255, 255)', text: 'rgb(232, 54, 45)' },
      { id: 'complete-exit', face: 'rgb(18, 144, 216)', text: 'rgb(255, 255, 255)' },
    ]
    await page.mouse.move(0, 0)
    assert.deepEqual(await look(), drawn)
    for (const { id } of drawn) {
      await page.hover(`[data-id="${id}"]`)
      assert.deepEqual(await look(), drawn, `with the pointer on ${id}`)
    }
    await page.mouse.move(0, 0)
  })

  it('draws the result icon 40px in the brand red beside the heading, the description below', async () => {
    const look = await page.evaluate(() => {
      const box = (selector) => document.querySelector(`[data-id="wizard-complete"] ${selector}`).getBoundingClientRect()
      const icon = document.querySelector('[data-id="wizard-complete"] .n-result-icon .n-base-icon')
      const [mark, title, description] = [box('.n-result-icon svg'), box('.n-result-header__title'), box('.n-result-header__description')]
      return {
        size: getComputedStyle(icon).fontSize,
        colour: getComputedStyle(icon).color,
        drawnWidth: Math.round(mark.width),
        beside: mark.right <= title.left && mark.top < title.bottom && mark.bottom > title.top,
        below: description.top >= Math.max(title.bottom, mark.bottom) - 1,
      }
    })
    // The page is drawn at zoom 0.8: 40px are 32 on screen.
    assert.deepEqual(look, { size: '40px', colour: 'rgb(232, 54, 45)', drawnWidth: 32, beside: true, below: true })
  })

  it('saves the settings without a word, then goes home with the wizard and the settings reset', async () => {
    await page.click('[data-id="complete-save"]')
    await page.waitForFunction(() => window.__RUX_IPC__.callsOf('save_config').length === 1)
    assert.deepEqual((await callsOf(page, 'save_config')).map((c) => c.args), [{ path: '/home/user/rux_config.toml' }])
    const [dialog] = await callsOf(page, 'plugin:dialog|save')
    assert.equal(dialog.args.options.defaultPath, '/tmp/rux_config.toml')
    await shot(page, 'wizard-10-complete')
    assert.deepEqual(await callsOf(page, 'reset_settings_to_default'), [])
    await page.click('[data-id="complete-home"]')
    await page.waitForSelector('[data-id="screen-Welcome"]')
    // Every message drawn since the save: none about it.
    assert.deepEqual((await drawnStates(page)).flat().filter((m) => m.includes('rux_config.toml')), [])
    assert.match(page.url(), /#\/welcome$/)
    assert.equal((await callsOf(page, 'reset_settings_to_default')).length, 1)
    const events = (await callsOf(page, 'track_event_command')).map((c) => c.args.event ?? c.args.name ?? c.args)
    assert.equal(events.length, 2, JSON.stringify(events))

    await setFixture(page, 'check_prerequisites_detailed', { all_ok: false, missing: ['git'], can_verify: true, shell_failed: false })
    await page.evaluate(() => (location.hash = '#/wizard/1'))
    await atStep(page, 1, 'wizard-prerequisites')
    assert.deepEqual(consoleErrors, [])
  })
})
