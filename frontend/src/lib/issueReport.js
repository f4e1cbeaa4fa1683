export const ISSUE_TITLE = '[Bug Report] Issue with VESK-TARVIK Installation'

/** The body of a new issue, as lines joined by line feeds. */
export function issueBody({ osInfo, appVersion }) {
  return [
    '## System Information',
    `- **OS info**: ${osInfo}`,
    `- **App Version**: ${appVersion}`,
    '',
    '## Description',
    'Please describe the issue you encountered:',
    '',
    '## Steps to Reproduce',
    '1.',
    '2.',
    '3.',
    '',
    '## Expected Behavior',
    '',
    '## Actual Behavior',
    '',
    '## Logs',
    'Please attach logs from the app logs folder.',
    '',
    '## Additional Information',
  ].join('\n')
}

/** The new-issue form of the project page, with title and body filled in. */
export function issueFormUrl(projectUrl, { osInfo, appVersion }) {
  const base = String(projectUrl).replace(/\/+$/, '')
  const title = encodeURIComponent(ISSUE_TITLE)
  const body = encodeURIComponent(issueBody({ osInfo, appVersion }))
  return `${base}/issues/new?title=${title}&body=${body}`
}
