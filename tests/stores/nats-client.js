// The NATS client of the test packages (tests/node_modules), for the benchmark, whose directory
// has no packages of its own.
export { connect } from 'nats';
