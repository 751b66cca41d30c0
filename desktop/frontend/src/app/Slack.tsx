// The Slack install return page; nothing else of the app starts here.
export function slackReturn(query: URLSearchParams): [string, string] {
  const error = query.get('error');
  if (error === 'workspace_already_connected') {
    return ['This Slack workspace is already linked', 'Your Slack workspace is already connected to Quellan. You can close this tab and return to the app.'];
  }
  if (error === 'invalid_state') {
    return ['This link has expired', 'The sign-in handshake did not complete. Close this tab and start the Slack connection again from the app.'];
  }
  if (error) return ["Slack connection didn't finish", 'Something went wrong while connecting Slack. Close this tab and try again from the app.'];
  if (query.get('installed') === '1') return ['Slack connected', 'You can close this tab and return to the app.'];
  return ['Nothing to connect here', 'This page is the Slack install return address. Start the connection from the Quellan app instead.'];
}

export function SlackConnected({ query }: { query: URLSearchParams }) {
  const [title, text] = slackReturn(query);
  return (
    <div className="splash">
      <h1>{title}</h1>
      <p>{text}</p>
    </div>
  );
}
