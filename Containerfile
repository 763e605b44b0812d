# Two images from one file, built on Debian 12 and run on Debian 12 slim with only
# the runtime libraries, as a user of its own (uid 10001). Run scripts/setup first:
# the build takes the emulator's word list from the sources. podman's default image
# format (OCI) has no health check, so build in Docker's:
#   podman build --format docker --target service -t s2t-server:0.1 .
#   podman build --format docker --target emulator -t s2t-cloud-emulator:0.1 .
# The Debian images come from a registry; without one, scripts/make-base-image makes
# localhost/debian:12-slim from Debian's mirror, and both build arguments name it.
ARG BUILD_IMAGE=docker.io/library/debian:12
ARG RUN_IMAGE=docker.io/library/debian:12-slim

FROM ${BUILD_IMAGE} AS build
RUN apt-get update && apt-get install -y --no-install-recommends \
      g++ make cmake pkg-config dpkg-dev libevent-dev libssl-dev rapidjson-dev \
      libpocketsphinx-dev libsndfile1-dev libsamplerate0-dev libopencore-amrnb-dev libopencore-amrwb-dev \
    && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS2T_HARDEN=ON -DCMAKE_INSTALL_PREFIX=/usr -DS2T_TESTS=OFF \
    && cmake --build /build -j "$(nproc)" \
    && DESTDIR=/staging cmake --install /build --strip

FROM ${RUN_IMAGE} AS emulator
RUN apt-get update && apt-get install -y --no-install-recommends \
      libevent-core-2.1-7 libevent-extra-2.1-7 libevent-pthreads-2.1-7 libssl3 libpocketsphinx3 libsphinxbase3 \
      pocketsphinx-en-us libsndfile1 libsamplerate0 libopencore-amrnb0 libopencore-amrwb0 \
    && apt-get clean && rm -rf /var/lib/apt/lists/* /var/cache/debconf/*-old /var/log/apt /var/log/dpkg.log \
    && groupadd --system --gid 10001 s2t \
    && useradd --system --uid 10001 --gid s2t --no-create-home --home-dir /nonexistent s2t
COPY --from=build /staging/usr/bin/s2t-cloud-emulator /usr/bin/
COPY --from=build /staging/usr/share/s2t-cloud-emulator /usr/share/s2t-cloud-emulator
USER 10001:10001
EXPOSE 8089
ENTRYPOINT ["/usr/bin/s2t-cloud-emulator"]
CMD ["--address", "0.0.0.0", "--port", "8089", "--prefix", "/v1"]

# The configuration comes from outside, at /etc/s2t-server/brivel.json (or the path
# given as the command): deploy/container/brivel.json is one that listens on 0.0.0.0,
# whose CHANGE-ME tokens the entry refuses. The health check reads it for the port
# and scheme. A stop drains the requests in flight for up to a minute: give the
# container that long (podman run --stop-timeout 90).
FROM ${RUN_IMAGE} AS service
RUN apt-get update && apt-get install -y --no-install-recommends \
      libevent-core-2.1-7 libevent-extra-2.1-7 libevent-openssl-2.1-7 libevent-pthreads-2.1-7 libssl3 \
      ca-certificates jq \
    && apt-get clean && rm -rf /var/lib/apt/lists/* /var/cache/debconf/*-old /var/log/apt /var/log/dpkg.log \
    && groupadd --system --gid 10001 s2t \
    && useradd --system --uid 10001 --gid s2t --no-create-home --home-dir /nonexistent s2t
COPY --from=build /staging/usr/bin/s2t-server /usr/bin/
COPY deploy/container/healthcheck deploy/container/entry /usr/lib/s2t-server/
USER 10001:10001
EXPOSE 1080
HEALTHCHECK --interval=10s --timeout=6s CMD ["/usr/lib/s2t-server/healthcheck"]
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/lib/s2t-server/entry"]
CMD ["/etc/s2t-server/brivel.json"]
