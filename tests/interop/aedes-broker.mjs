// aedes for the interop tests: tcp, tls, ws and wss listeners on 127.0.0.1, accounts and topic
// rights as an operator would give them (the agent's own three topics, the control side's
// wildcards). The accounts file is read again on every login, so a test can change a password
// or remove an account while the broker runs.
//
//   node aedes-broker.mjs CONFIG.json
//
// CONFIG: {"prefix": "tova", "tcp": 1883, "tls": 8883, "ws": 8080, "wss": 8443,
//          "cert": "server.pem", "key": "server.key", "accounts": "accounts.json"}
// accounts.json: {"NAME": {"password": "...", "role": "agent" | "control"}}; an agent with
// "denyCmd": true may not read its command topic (a refused subscription).
// Prints "aedes ready" once every listener is up; ends on SIGTERM or SIGINT.
import fs from 'node:fs'
import { Aedes } from 'aedes'
import factory from 'aedes-server-factory'

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))
const prefix = config.prefix || 'tova'

function accounts () {
  try {
    return JSON.parse(fs.readFileSync(config.accounts, 'utf8'))
  } catch {
    return {}
  }
}

function levels (topic) {
  return topic.split('/')
}

// The agent NAME may read <prefix>/NAME/cmd and write <prefix>/NAME/status and .../res.
function agentMay (name, account, topic, write) {
  const t = levels(topic)
  if (t.length !== 3 || t[0] !== prefix || t[1] !== name) return false
  if (write) return t[2] === 'status' || t[2] === 'res'
  return t[2] === 'cmd' && !account.denyCmd
}

// The control side may write <prefix>/+/cmd and read <prefix>/+/res and <prefix>/+/status
// (a subscription with '+' or an agent's name in the second level).
function controlMay (topic, write) {
  const t = levels(topic)
  if (t.length !== 3 || t[0] !== prefix || t[1] === '#' || t[1] === '') return false
  if (write) return t[2] === 'cmd' && t[1] !== '+'
  return t[2] === 'res' || t[2] === 'status'
}

function may (client, topic, write) {
  const name = client && client.tovaUser
  const account = name && accounts()[name]
  if (!account) return false
  if (account.role === 'control') return controlMay(topic, write)
  return agentMay(name, account, topic, write)
}

const broker = await Aedes.createBroker()

broker.authenticate = (client, username, password, callback) => {
  const account = username ? accounts()[username] : undefined
  if (!account || !password || password.toString() !== account.password) {
    const err = new Error('bad user name or password')
    err.returnCode = 4
    return callback(err, false)
  }
  client.tovaUser = username
  callback(null, true)
}

broker.authorizePublish = (client, packet, callback) => {
  // client is null for the will of a client that is gone: its topic was checked at login.
  if (client === null) return callback(null)
  if (!may(client, packet.topic, true)) return callback(new Error('publish refused'))
  callback(null)
}

broker.authorizeSubscribe = (client, sub, callback) => {
  // null: SUBACK 0x80 for this topic, the connection stays.
  if (!may(client, sub.topic, false)) return callback(null, null)
  callback(null, sub)
}

// The will is published with the client's rights too.
broker.preConnect = (client, packet, callback) => callback(null, true)

const tlsOptions = () => ({
  cert: fs.readFileSync(config.cert),
  key: fs.readFileSync(config.key)
})

const servers = []
function listen (server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, '127.0.0.1', () => resolve())
    servers.push(server)
  })
}

if (config.tcp) await listen(factory.createServer(broker), config.tcp)
if (config.tls) await listen(factory.createServer(broker, { tls: tlsOptions() }), config.tls)
if (config.ws) await listen(factory.createServer(broker, { ws: true }), config.ws)
if (config.wss) {
  await listen(factory.createServer(broker, { ws: true, https: tlsOptions() }), config.wss)
}
console.log('aedes ready')

function stop () {
  for (const s of servers) s.close()
  broker.close(() => process.exit(0))
  setTimeout(() => process.exit(0), 2000).unref()
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
