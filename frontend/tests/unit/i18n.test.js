import { describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { createTranslator, fillPlaceholders, lookupText, messages } from '../../src/i18n/index.js'
import MessageMarkup from '../../src/components/MessageMarkup.vue'

/** Every dotted key of a table, in table order. */
function keysOf(node, prefix = '') {
  return Object.entries(node).flatMap(([name, value]) =>
    typeof value === 'object' ? keysOf(value, `${prefix}${name}.`) : [`${prefix}${name}`],
  )
}
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

// Namespaces in table order with their number of texts in "en" and "cn".
const NAMESPACES = [
  ['common', 10, 10], ['app', 18, 18], ['warnings', 3, 3], ['routes', 9, 9], ['store', 17, 17],
  ['welcome', 26, 26], ['footer', 25, 25], ['basicInstaller', 39, 39], ['progress', 15, 15],
  ['offlineInstaller', 53, 53], ['versionManagement', 61, 61], ['wizardStep', 12, 12],
  ['versionSelect', 20, 20], ['targetSelect', 7, 7], ['pythonSanitycheck', 15, 15],
  ['prerequisitiesCheck', 12, 12], ['mirrorSelect', 8, 8], ['installationPathSelect', 10, 10],
  ['complete', 13, 13], ['configSetup', 2, 2], ['simpleSetup', 75, 75], ['installationProgress', 48, 48],
  ['featuresSelect', 15, 15], ['gui', 3, 3], ['wizard', 8, 8], ['toolsSelect', 10, 10],
]

describe('message tables', () => {
  it('have the namespaces in order with their sizes', () => {
    for (const [locale, column] of [['en', 1], ['cn', 2]]) {
      expect(Object.keys(messages[locale])).toEqual(NAMESPACES.map((n) => n[0]))
      for (const row of NAMESPACES) {
        expect(keysOf(messages[locale][row[0]]), `${locale} ${row[0]}`).toHaveLength(row[column])
      }
    }
    expect(keysOf(messages.en)).toHaveLength(534)
    expect(keysOf(messages.cn)).toHaveLength(534)
  })

  it('hold the same keys in the same order: every "en" text has its "cn" one', () => {
    const cn = new Set(keysOf(messages.cn))
    expect(keysOf(messages.en).filter((k) => !cn.has(k))).toEqual([])
    expect(keysOf(messages.cn)).toEqual(keysOf(messages.en))
  })

  it('hold only non-empty texts, with the same placeholders in both locales', () => {
    for (const key of keysOf(messages.en)) {
      const en = lookupText(messages.en, key)
      expect(typeof en === 'string' && en.length > 0, key).toBe(true)
      const cn = lookupText(messages.cn, key)
      if (cn === undefined) continue
      expect(cn.length, key).toBeGreaterThan(0)
      expect(placeholders(cn), key).toEqual(placeholders(en))
    }
  })

  it('translate every "cn" text but the few that are the same in both languages', () => {
    const same = keysOf(messages.cn).filter((k) => lookupText(messages.cn, k) === lookupText(messages.en, k))
    expect(same.sort()).toEqual(
      [
        'complete.dialog.configFileName',
        'installationProgress.steps.python.title',
        'offlineInstaller.installation.steps.python.title',
        'simpleSetup.installation.steps.python.title',
      ].sort(),
    )
  })

  // The installation options' cards: what each bullet, description and
  // button says in Chinese is what it says in English.
  it.each([
    [
      'basicInstaller.cards.easy.description',
      'Quick setup with recommended defaults. Perfect for beginners.',
      '使用推荐的默认设置快速安装，适合初学者。',
    ],
    [
      'basicInstaller.cards.custom.description',
      'Full control over installation settings. For advanced users.',
      '完全掌控安装设置，适合高级用户。',
    ],
    ['basicInstaller.cards.custom.button', 'Start Configuration Wizard', '启动配置向导'],
    ['basicInstaller.cards.offline.button', 'Browse Archive File', '浏览安装包文件'],
    ['basicInstaller.cards.config.title', 'Load Configuration', '加载配置'],
    ['basicInstaller.cards.config.description', 'Import existing installation configuration file.', '导入已有的安装配置文件。'],
    ['basicInstaller.cards.config.button', 'Browse Configuration File', '浏览配置文件'],
    ['basicInstaller.cards.easy.feature1', 'Latest stable VESK-TARVIK version', '最新稳定版 VESK-TARVIK'],
    ['basicInstaller.cards.easy.feature2', 'Default installation path', '默认安装路径'],
    ['basicInstaller.cards.easy.feature3', 'Automatic configuration', '自动配置'],
    ['basicInstaller.cards.custom.feature1', 'Choose VESK-TARVIK version', '选择 VESK-TARVIK 版本'],
    ['basicInstaller.cards.custom.feature2', 'Custom installation path', '自定义安装路径'],
    ['basicInstaller.cards.custom.feature3', 'Advanced options', '高级选项'],
  ])('translate %s', (key, en, cn) => {
    expect(lookupText(messages.en, key)).toBe(en)
    expect(lookupText(messages.cn, key)).toBe(cn)
  })

  it('use camelCase member names except where snake_case is the contract', () => {
    for (const key of keysOf(messages.en)) {
      const [namespace, ...rest] = key.split('.')
      const members = rest.filter((m) => m !== 'nextSteps_posix')
      const pattern = namespace === 'gui' || namespace === 'wizard' ? /^[a-z][a-z_]*$/ : /^[a-z][A-Za-z0-9]*$/
      for (const member of members) expect(member, key).toMatch(pattern)
    }
  })
})

describe('translator', () => {
  it.each([
    ['en', 'routes.step', { n: 3 }, 'Step 3'],
    ['cn', 'routes.step', { n: 3 }, '第 3 步'],
    ['cn', 'wizardStep.steps.selectTools', undefined, '选择工具'],
    ['fr', 'app.title', undefined, 'VESK-TARVIK Installation Manager'],
    ['en', 'no.such.key', undefined, 'no.such.key'],
    ['cn', 'app', undefined, 'app'],
    ['en', 'footer.copyright', { year: 2026 }, '© 2026 Ombrix. All rights reserved.'],
    ['en', 'featuresSelect.summaryMultiVersion', { versions: 2 }, '2 version(s): {details}'],
    ['en', 'common.prerequisites.linuxHint', { list: 'git cmake' },
      'You can install missing prerequisites using your package manager (e.g., `sudo apt install -y git cmake` on Debian/Ubuntu, `sudo dnf install -y git cmake` on Fedora)'],
    ['en', 'versionManagement.modals.remove.message', { name: '<b>x</b>&' },
      'Are you sure you want to remove <strong>&lt;b&gt;x&lt;/b&gt;&amp;</strong>?'],
    ['en', 'versionManagement.messages.error.repair', { error: '<b>' }, 'Failed to start repair: <b>'],
  ])('%s %s', (locale, key, values, text) => {
    const { t } = createTranslator(locale)
    expect(t(key, values)).toBe(text)
  })

  it('fills a value that is itself a placeholder only once', () => {
    expect(fillPlaceholders('{a} and {b}', { a: '{b}', b: 'B' })).toBe('{b} and B')
  })

  it('redraws on a change of locale, and a text already composed stays', async () => {
    const translator = createTranslator('en')
    const Probe = { template: '<p>{{ $t("app.title") }}</p>' }
    const wrapper = mount(Probe, { global: { plugins: [translator] } })
    const composed = translator.t('routes.welcome')
    expect(wrapper.text()).toBe('VESK-TARVIK Installation Manager')
    translator.locale.value = 'cn'
    await nextTick()
    expect(wrapper.text()).toBe('VESK-TARVIK 安装管理器')
    expect(composed).toBe('Welcome')
  })

  it('shows a markup message with the name as text in bold, adding no markup', () => {
    const name = '<img src=x onerror=alert(1)>'
    const wrapper = mount(MessageMarkup, {
      props: { keypath: 'versionManagement.modals.fix.message', values: { name } },
      global: { plugins: [createTranslator('en')] },
    })
    expect(wrapper.findAll('img')).toHaveLength(0)
    expect(wrapper.find('strong').text()).toBe(name)
    expect(wrapper.text()).toBe(`Are you sure you want to reinstall ${name}?`)
    expect(wrapper.html()).toContain('&lt;img src=x onerror=alert(1)&gt;')
  })
})
